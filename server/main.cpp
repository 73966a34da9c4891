/*
 * Answers a status query or runs the server hull, whose exit status is read before the inner block
 * destroys it.
 */
#include "server_hull.hpp"

int main(int argc, char** argv)
{
    // Asks the running program; starts nothing.
    if (QEL::wants_status(argc, argv))
        return QEL::run_status_command(QEL::EMode::server, QEL::wants_json(argc, argv));
    int status = 0;
    {
        QEL::ServerHull hull(argc, argv);
        hull.run_first_stage();
        status = hull.exit_status();
    }
    return status;
}
