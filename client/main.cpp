/*
 * Runs the client; the inner block destroys the hull before main returns.
 */
#include "client_hull.hpp"

int main(int argc, char** argv)
{
    int status = 0;
    {
        QEL::ClientHull hull(argc, argv);
        hull.run_first_stage();
        status = hull.exit_status();
    }
    return status;
}
