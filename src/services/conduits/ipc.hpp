// The conduit module's surface for the code above it: the check of the conduit records of a
// database file (cfgtool check hands it to the database's check), and the start of a receive
// callback's thread, which the thread framework above puts in place when a process starts.
#ifndef IPC_HPP
#define IPC_HPP

#include <vector>

#include "cfg.hpp"
#include "systhread.h"

// Every "IPC/conduit<N>" record of `file` has the elements ipc_init reads for its type, each in
// the form it reads; a problem for each that does not.
void ipci_checkConduitRecords(const CfgCheckedFile &file, std::vector<CfgProblem> *problems);

// Starts the threads of a thread list (a one-entry list for a callback thread); the contract of
// sys_setupThreads. A thread that was not started keeps tid 0.
using IpcThreadStartFn = UINT32 (*)(SYS_THREAD_t *list) noexcept;

// Puts `start` in place for the callback threads that ipc_reg starts from now on; nullptr puts
// back the plain start (default attributes, no registry). sys_init puts sys_setupThreads in place,
// so that a station process's callback threads get their scheduling from the database, their
// registered name and their marker file.
void ipci_setThreadStart(IpcThreadStartFn start) noexcept;

#endif  // IPC_HPP
