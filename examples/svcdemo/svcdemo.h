/*
 * Filename: svcdemo.h
 *
 * Description: System services demo
 *
 * A small station process on the system services: it reads its command line with the
 * framework's parser and answers -help, -version and -desc like every station process.
 *
 */
#ifndef SVCDEMO_H
#define SVCDEMO_H

#include "clp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Build-information block of the demo program. */
extern const CHAR svcdemo_verInfo[];

/* Prints what the command line asked for; returns the process's exit status. */
int svcdemo_run(const CLP_INFO_t *info);

#ifdef __cplusplus
}
#endif

#endif /* SVCDEMO_H */
