# Finds the miniupnpc client library and provides Miniupnpc::miniupnpc.
find_path(MINIUPNPC_INCLUDE_DIR miniupnpc/miniupnpc.h)
find_library(MINIUPNPC_LIBRARY NAMES miniupnpc)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Miniupnpc DEFAULT_MSG MINIUPNPC_LIBRARY MINIUPNPC_INCLUDE_DIR)
if(Miniupnpc_FOUND AND NOT TARGET Miniupnpc::miniupnpc)
  add_library(Miniupnpc::miniupnpc UNKNOWN IMPORTED)
  set_target_properties(Miniupnpc::miniupnpc PROPERTIES
    IMPORTED_LOCATION "${MINIUPNPC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MINIUPNPC_INCLUDE_DIR}")
endif()
