/* The thread list that sys_setupThreads starts (sys.h): its entry type and the names and limits
 * that go with it. It lies with the conduits because a receive callback's thread (ipc_reg) is
 * started through a one-entry list too; sys.h includes this header, so a station process sees
 * these names where it always did. */
#ifndef SYSTHREAD_H
#define SYSTHREAD_H

#include <pthread.h>

#include "itc.h"
#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest registered thread name, NUL included (longer names are cut). */
#define SYS_THREAD_NAME_LEN 150u
/* The name of the entry that ends a thread list. */
#define SYS_END_LIST_NAME "end_list"

/* A thread's body; its result is not used. */
typedef void *(*SYS_THREAD_FUNC_t)(void *arg);

/* One entry of a thread list; the list ends with an entry named SYS_END_LIST_NAME. The list must
 * stay valid while its threads live: each new thread reads its entry and sys_joinThreads reads
 * tid. */
typedef struct {
    CHAR *name;              /* thread name; also the element of its scheduling attributes */
    SYS_THREAD_FUNC_t func;  /* the thread's body */
    void *arg;               /* handed to func */
    ITC_QUE_HANDLE_t *queue; /* a queue to initialise before any thread starts, or NULL */
    pthread_t tid;           /* set when the thread is created */
    pthread_attr_t attr;     /* prepared from the configuration database before creation */
} SYS_THREAD_t;

#ifdef __cplusplus
}
#endif

#endif /* SYSTHREAD_H */
