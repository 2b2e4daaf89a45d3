// The probe for the product's command-line client `burrow`, which may serve the same
// configuration directory: its PID file, whether that process is alive, whether it still is the
// client (PIDs are reused), and asking it to stop. Qt-free.
#pragma once

#include <optional>
#include <string>

namespace burrow::desktop {

// The process id in the PID file at path: white space around a signed decimal number. 0 when
// the file is missing, unreadable or holds anything else. Callers treat any value not greater
// than 0 as "no client".
int readCLIpid(const std::string& path);

// Whether a process with that id exists (signal 0). A process of another user (EPERM) counts as
// alive. Ids not greater than 0 name no single process and are never alive.
bool processAlive(int pid);

// Whether the process with that id is the command-line client: on Linux the file name of
// /proc/<pid>/exe is `burrow`, or /proc/<pid>/comm is "burrow" when exe cannot be read (a
// process of another user). False when the process is gone.
bool isBurrowCLI(int pid);

// The decision of isBurrowCLI from what /proc showed: exeTarget is the link's target when it
// could be read, comm the contents of the comm file when it could be read.
bool namesBurrowCLI(const std::optional<std::string>& exeTarget,
                    const std::optional<std::string>& comm);

// Sends SIGTERM; the result is ignored. Ids not greater than 0 (process groups, every process)
// are never signalled.
void terminateProcess(int pid);

}  // namespace burrow::desktop
