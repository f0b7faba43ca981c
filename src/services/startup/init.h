/* Everything a station process's entry needs to come up: start-up and threads, the command line,
 * the configuration database, conduits, queues, logging and tracked allocation. */
#ifndef INIT_H
#define INIT_H

#include "cfg.h"
#include "clp.h"
#include "ipc.h"
#include "itc.h"
#include "log.h"
#include "mem.h"
#include "sys.h"
#include "sysmsg.h"
#include "systypes.h"
#include "tmr.h"

#endif /* INIT_H */
