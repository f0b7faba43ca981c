/* Conduits: named one-way message channels between the station's processes, defined once in the
 * configuration database ("IPC/conduit0" .. "IPC/conduit512") and carried over udp, tcp, named
 * pipes, files, standard input/output, System V shared memory or serial lines. A conduit has one
 * reading process (its input) and any number of writers (its output list).
 *
 *   ipc_init("vamtx");                       // once, after cfg_init
 *   IPC_CONDUIT_t c;
 *   IPC_MSG_t *msg;
 *   if (ipc_open("vamtxCtrlIn", &c) == IPC_OK && ipc_allocMsg(&msg, 0) == IPC_OK) {
 *       if (ipc_recv(&c, msg, 2000) == IPC_OK) ... msg->head.id, msg->body, msg->head.len ...
 *       mem_release(__LINE__, "me", msg);
 *   }
 *
 * A message travels as a 176-byte little-endian image of its header (IPC_MSG_IMAGE_SIZE) followed
 * by len body bytes; the image has this layout on every host, whatever the size of a pointer.
 * Every operation returns IPC_OK (0) or one of the IPC_ERROR... codes below, and leaves one error
 * line that ipc_error hands out. */
#ifndef IPC_H
#define IPC_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>

#include "systypes.h"
#include "tmr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------------------------- */

#define IPC_OK 0u
#define IPC_ERROR 0xbad00001u        /* failure */
#define IPC_TIMEOUT 0xbad00002u      /* time-out; ipc_accept/ipc_connect: nothing yet, again */
#define IPC_ALREADY_OPEN 0xbad00003u /* ipc_open of an open conduit; callers take it as success */
#define IPC_CONNECTION_LOST 0xbad00005u /* the tcp peer went away (raw transfer) */

/* ---- Sizes and limits ----------------------------------------------------------------------- */

#define IPC_MAX_CONDUITS 512          /* table entries 1..512; entry 0 is never used */
#define IPC_MAX_RECORD 512            /* highest record number read: "IPC/conduit512" */
#define IPC_NAME_LEN 256              /* conduit names, process names of records, texts */
#define IPC_CSU_NAME_LEN 16           /* process names in messages: 15 characters and a NUL */
#define IPC_DESC_LEN 32               /* message description */
#define IPC_TIME_TEXT_LEN 26          /* ctime text: 24 characters, newline, NUL */
#define IPC_HEAD_SIZE 172             /* the header's part of the image */
#define IPC_MSG_IMAGE_SIZE 176        /* the header image with the 4-byte body pointer slot */
#define IPC_BLOCK_SIZE 32768          /* largest datagram of a udp body block */
#define IPC_MAX_CONTIGUOUS_BODY 32592 /* image + body = 32768; ipc_allocMsg(.., 0) uses it */
#define IPC_SOCKBUF_SIZE 32768        /* socket buffers */
#define IPC_SOCKBUF_128K 131072 /* socket buffer on request (IPC_CONTROL_SET_UDP_SOCKBUF_128K) */
#define IPC_MAX_TIMEOUT_MS 2147483u  /* time-outs above this (other than forever) are capped */
#define IPC_WAIT_FOREVER 0xFFFFFFFFu /* time-out: wait without limit */
#define IPC_MAX_RECV_BODY 16777216u  /* largest body a receive without a limit accepts */
#define IPC_SM_MAX_BUFFERS 128       /* buffers of a shared-memory conduit */
#define IPC_SM_DEFAULT_SLEEP 10000   /* microseconds between two semaphore attempts */
#define IPC_CONDUIT_LIST_LEN 8       /* handles in a conduit list (ipc_select) */

/* ---- Conduit definitions -------------------------------------------------------------------- */

/* Conduit handle: index 1..512 in the process's conduit table; -1 for none. */
typedef SINT32 IPC_CONDUIT_t;

typedef enum {
    IPC_TYPE_UDP = 0,     /* "udp" */
    IPC_TYPE_PIPE = 1,    /* "pipe" */
    IPC_TYPE_STDIO = 2,   /* "stdio" */
    IPC_TYPE_FILE = 3,    /* "file" */
    IPC_TYPE_SM = 4,      /* "sm": System V shared memory */
    IPC_TYPE_SEM = 5,     /* not selected by any type word */
    IPC_TYPE_TCP = 6,     /* "tcp" */
    IPC_TYPE_UDS = 7,     /* not selected by any type word */
    IPC_TYPE_QUEUE = 8,   /* not selected by any type word */
    IPC_TYPE_FIFO = 9,    /* not selected by any type word */
    IPC_TYPE_PIPEOS = 10, /* not selected by any type word */
    IPC_TYPE_SP = 11,     /* "sp": serial port */
    IPC_TYPE_USB = 12,    /* "usb": USB serial adapter */
    IPC_TYPE_NULL = 13    /* unused table entry */
} IPC_CONDUIT_TYPE_t;

typedef enum {
    IPC_CONDUIT_OPEN = 0,
    IPC_CONDUIT_CLOSED = 1,
    IPC_STATE_NULL = 2
} IPC_CONDUIT_STATE_t;

typedef enum { IPC_DIR_BI = 0, IPC_DIR_UNI = 1, IPC_DIR_NULL = 2 } IPC_DIR_t;

typedef enum { IPC_IO_INPUT = 0, IPC_IO_OUTPUT = 1, IPC_IO_NULL = 2 } IPC_IO_t;

/* Conduit controls (ipc_ctrl). */
typedef enum {
    IPC_CONTROL_FLUSH = 0,         /* drop every message that is ready */
    IPC_CONTROL_LOGGING_ON = 1,    /* refused */
    IPC_CONTROL_LOGGING_OFF = 2,   /* refused */
    IPC_CONTROL_CONTIGUOUS_ON = 3, /* udp: image and body in one datagram */
    IPC_CONTROL_CONTIGUOUS_OFF = 4,
    IPC_CONTROL_SM_ZERO_COPY_INIT = 5,   /* shared memory, sending side: reserve a buffer */
    IPC_CONTROL_SM_ZERO_COPY_SEND = 6,   /* shared memory, sending side: commit and reserve */
    IPC_CONTROL_SM_ZERO_COPY_RECV = 7,   /* shared memory, receiving side: hand out in place */
    IPC_CONTROL_SM_ZERO_COPY_UPDATE = 8, /* refused (only ipc_recv sets this phase) */
    IPC_CONTROL_SP_HEADER_ON = 9,        /* serial: send the 172-byte header before the body */
    IPC_CONTROL_SP_HEADER_OFF = 10,
    IPC_CONTROL_SET_UDP_SOCKBUF_128K = 11, /* socket buffer 131072 bytes */
    IPC_CONTROL_RESET_UDP_SOCKBUF = 12     /* socket buffer 32768 bytes */
} IPC_CONTROL_t;

/* ---- Messages ---------------------------------------------------------------------------- */

/* A time value of the message header: seconds and microseconds, 32 bits each on the wire. */
typedef struct {
    SINT32 tv_sec;
    SINT32 tv_usec;
} IPC_TIMEVAL_t;

/* The message header. In memory it may be larger than IPC_HEAD_SIZE (alignment); on the wire it
 * is always the 172 bytes at the offsets noted, little-endian. */
typedef struct {
    UINT32 id;                        /*   0: message identifier */
    CHAR desc[IPC_DESC_LEN];          /*   4: short description */
    CHAR to[IPC_CSU_NAME_LEN];        /*  36: receiving process; ipc_send fills it when empty */
    CHAR from[IPC_CSU_NAME_LEN];      /*  52: sending process; ipc_send fills it when empty */
    BOOL rsp;                         /*  68: 1 asks for a response */
    UINT32 len;                       /*  72: body length in bytes */
    IPC_TIMEVAL_t sentSec;            /*  76: wall clock at sending */
    IPC_TIMEVAL_t recvSec;            /*  84: wall clock at receipt */
    CHAR sentTime[IPC_TIME_TEXT_LEN]; /*  92: ctime text of sending */
    CHAR recvTime[IPC_TIME_TEXT_LEN]; /* 118: ctime text of receipt */
    UINT64 sentCpu;                   /* 144: sending processor's identification */
    UINT64 sentCycles;                /* 152: sending processor's cycle counter */
    UINT32 diff;                      /* 160: cycles from sending to receipt; ~0 across CPUs */
    UINT8 pad[8];                     /* 164: not used */
} IPC_HEAD_t;

/* Body bytes of a message. */
typedef void *IPC_BODY_t;

/* A message: header and body pointer. ipc_allocMsg puts the body right behind the record. */
typedef struct {
    IPC_HEAD_t head;
    IPC_BODY_t body;
} IPC_MSG_t;

/* ---- Shared memory, callbacks and lists (shared-memory conduits, ipc_reg, ipc_select) ------- */

/* Segment header of a shared-memory conduit; its layout belongs to the shared-memory code. */
typedef struct IPCi_SM_t IPCi_SM_t;

/* One buffer of a shared-memory conduit as this process sees it. */
typedef struct {
    UINT8 *addr; /* start of the buffer in this process */
    UINT32 len;  /* recorded length */
} IPC_SM_BUFFER_t;

/* Receive callback: called by the conduit's callback thread with every message received. */
typedef void (*IPC_CB_FUNC_t)(IPC_CONDUIT_t *conduit, IPC_MSG_t *message, UINT32 timeout,
                              void *cbData);

typedef struct {
    CHAR *cbName;       /* name of the callback thread */
    IPC_CB_FUNC_t cb;   /* the callback; NULL for none */
    IPC_MSG_t *message; /* record the thread receives into; stays the caller's */
    void *cbData;       /* passed to every call of cb */
} IPC_CB_t;

/* A list of up to 8 conduit handles for ipc_select; -1 marks a free slot. */
typedef IPC_CONDUIT_t IPC_CONDUIT_LIST_t[IPC_CONDUIT_LIST_LEN];

/* ---- The conduit table entry, as ipc_condStat copies it ------------------------------------- */

typedef struct {
    IPC_CONDUIT_t handle;          /* the entry's own index, written by the first ipc_open */
    IPC_CONDUIT_STATE_t state;     /* open, closed or never opened */
    IPC_CONDUIT_TYPE_t type;       /* from the type word */
    IPC_DIR_t dir;                 /* from the direction word */
    IPC_IO_t io;                   /* input: this process reads; output: it writes */
    CHAR toName[IPC_NAME_LEN];     /* the receiving process's name */
    CHAR name[IPC_NAME_LEN];       /* the conduit's name */
    CHAR param[IPC_NAME_LEN];      /* parameter text of the type's settings */
    SINT16 sd;                     /* udp socket; tcp listening or connecting socket */
    SINT16 tcpSd;                  /* accepted tcp connection of an input; 0 for none */
    struct sockaddr_in sockAdr;    /* bound address (input), destination (output); last sender */
    struct sockaddr_in cli_addr;   /* peer of the last accepted tcp connection */
    CHAR sockAdrStr[IPC_NAME_LEN]; /* dotted text of the last udp sender's address */
    CHAR options[IPC_NAME_LEN];    /* option words: "BROADCAST", "EXTERNAL", ... */
    SINT32 fromLen;                /* address length used by udp receives */
    SINT16 fd;                     /* pipe, file, stdio or serial descriptor; -1 for none */
    SINT32 smid;                   /* shared memory segment id; -1 for none */
    IPCi_SM_t *sm;                 /* the attached segment; NULL for none */
    SINT32 sleepTime;              /* microseconds between two semaphore attempts */
    UINT32 sendCallCnt;            /* send calls */
    UINT32 sendToutCnt;            /* sends that timed out */
    UINT32 sendPassCnt;            /* sends done */
    UINT32 sendFailCnt;            /* sends failed */
    UINT32 recvCallCnt;            /* receive calls */
    UINT32 recvToutCnt;            /* receives that timed out */
    UINT32 recvPassCnt;            /* receives done */
    UINT32 recvFailCnt;            /* receives failed */
    IPC_CONTROL_t log;             /* not used by any operation */
    IPC_CB_t callback;             /* the registered receive callback */
    IPC_CONTROL_t contiguousMsg;   /* IPC_CONTROL_CONTIGUOUS_ON: contiguous mode */
    pthread_t tid;                 /* callback thread; 0 for none */
    pthread_mutex_t readyToRecv;   /* makes contiguous udp receives exclusive */
    UINT32 smZeroCopyCtrl;         /* zero-copy phase of a shared-memory conduit */
    UINT32 smWriteIndex;           /* buffer reserved by the last zero-copy send */
    TMR_HANDLE_t *tmrHandle;       /* the receive timer, created by ipc_open */
    UINT32 smBuffSize;             /* bufSize of a shared-memory conduit */
    IPC_SM_BUFFER_t smBuffer[IPC_SM_MAX_BUFFERS]; /* the segment's buffers in this process */
    UINT32 smNumBufUsed;                          /* buffers queued (refreshed by ipc_condStat) */
    UINT32 smCntSemValue; /* count semaphore value (refreshed by ipc_condStat) */
    BOOL spHeaderFlag;    /* serial conduits also send the message header */
} IPC_CONDUIT_STAT_t;

/* ---- Conduit table (ipc_init, ipc_condStat, ipc_updateCond) --------------------------------- */

/* Builds the process's conduit table from the records "IPC/conduit0".."IPC/conduit512": the
 * conduits whose input is csuName (inputs) and those whose output list names it or holds "*"
 * (outputs). Handles follow the record order. IPC_ERROR when no record concerns the process or a
 * record that does is not usable. Called once, before any other conduit operation. */
UINT32 ipc_init(CHAR *csuName) SYS_NOEXCEPT;

/* Copies the conduit's entry (handles 0..512; 0 is the unused entry). */
UINT32 ipc_condStat(IPC_CONDUIT_t *conduit, IPC_CONDUIT_STAT_t *stat) SYS_NOEXCEPT;

/* Changes the address and/or the port ("address:port") of the named conduit; either may be
 * NULL. Takes effect at the conduit's next ipc_open. */
UINT32 ipc_updateCond(CHAR *condName, CHAR *ipAddr, UINT32 *port) SYS_NOEXCEPT;

/* ---- Messages (ipc_allocMsg, ipc_error, ipc_print, ipc_msgDump) ------------------------------ */

/* A new message with room for bodySize body bytes (0: IPC_MAX_CONTIGUOUS_BODY) right behind the
 * record, from mem_get; len = bodySize, body = that room, other header fields undefined. The
 * caller releases it with mem_release. */
UINT32 ipc_allocMsg(IPC_MSG_t **ppMsg, UINT32 bodySize) SYS_NOEXCEPT;

/* 0; the module's last code (when lastRetCode is not null) and its last-error text. */
UINT32 ipc_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Formats the text into the body from its fifth byte on (the first four body bytes are left as
 * they are), never past the body's len bytes, and sends the message with a 1 ms time-out. len is
 * not changed: the caller sets it beforehand. The result is that of ipc_send. */
UINT32 ipc_print(IPC_CONDUIT_t *conduit, IPC_MSG_t *message, const CHAR *format, ...) SYS_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* Writes the message's header and the start of its body as text; reads no body byte past len.
 * Returns 0. */
UINT32 ipc_msgDump(FILE *fd, IPC_MSG_t *message) SYS_NOEXCEPT;

/* ---- Conduit I/O (ipc_open, ipc_send, ipc_recv, ipc_close, ipc_ctrl) ------------------------ */

/* Opens the named conduit of this process; *conduit gets -1, then the handle as soon as the name
 * is found (also with IPC_ALREADY_OPEN). A tcp conduit is only prepared: it opens through
 * ipc_accept (input) or ipc_connect (output). */
UINT32 ipc_open(CHAR *conduitName, IPC_CONDUIT_t *conduit) SYS_NOEXCEPT;

/* Sends the message on an output conduit, waiting at most timeout ms (0: one try,
 * IPC_WAIT_FOREVER: no limit). Empty to/from are filled, the send stamps are written into the
 * caller's record. */
UINT32 ipc_send(IPC_CONDUIT_t *conduit, IPC_MSG_t *message, UINT32 timeout) SYS_NOEXCEPT;

/* Receives one message on an input conduit. On entry: body NULL makes the layer allocate exactly
 * len bytes as received (mem_get; the caller releases it with mem_release), and len is the
 * largest body accepted (0: any, up to IPC_MAX_RECV_BODY); body given: the body is written there
 * and len is its capacity (0: not checked). On return the header is the sender's, completed with
 * the receipt stamps, and len the body length. */
UINT32 ipc_recv(IPC_CONDUIT_t *conduit, IPC_MSG_t *message, UINT32 timeout) SYS_NOEXCEPT;

/* Closes an open conduit and releases its descriptors and receive timer. */
UINT32 ipc_close(IPC_CONDUIT_t *conduit) SYS_NOEXCEPT;

/* Applies a control to the conduit. */
UINT32 ipc_ctrl(IPC_CONDUIT_t *conduit, IPC_CONTROL_t control) SYS_NOEXCEPT;

/* ---- Shared-memory conduits ---------------------------------------------------------------- */

/* Writes the segment header and the first buffers of a shared-memory conduit. */
UINT32 ipc_smDump(FILE *fd, IPC_CONDUIT_t *conduit) SYS_NOEXCEPT;

/* ---- Multiplexing and receive callbacks ----------------------------------------------------- */

/* Conduit lists: every slot -1; the handle into the first free slot (refused when it is there
 * already or the list is full); the first slot holding it freed; *conduitSet 1 when a slot holds
 * it. */
UINT32 ipc_conduitZero(IPC_CONDUIT_LIST_t list) SYS_NOEXCEPT;
UINT32 ipc_conduitSet(IPC_CONDUIT_t *cond, IPC_CONDUIT_LIST_t list) SYS_NOEXCEPT;
UINT32 ipc_conduitClr(IPC_CONDUIT_t *cond, IPC_CONDUIT_LIST_t list) SYS_NOEXCEPT;
UINT32 ipc_conduitIsSet(IPC_CONDUIT_t *cond, IPC_CONDUIT_LIST_t list,
                        UINT32 *conduitSet) SYS_NOEXCEPT;

/* Waits until one or more of the listed open input conduits (udp, tcp, pipe, file) has input; the
 * list then keeps those, each in its slot, and the caller receives (a tcp input: ipc_accept for a
 * waiting connection, ipc_recv on its connection). IPC_TIMEOUT leaves the list as it was; a
 * conduit that cannot be waited on (sm, stdio, serial, output, not open) is IPC_ERROR. */
UINT32 ipc_select(IPC_CONDUIT_LIST_t list, UINT32 timeout) SYS_NOEXCEPT;

/* Registers a receive callback: a thread of its own (started with sys_setupThreads, named
 * cbName) receives on the input conduit into callback->message and calls cb with each message.
 * With a null body every receive allocates one, which cb releases (setting body back to NULL).
 * callback NULL: stops the thread between two receives and joins it (from inside cb: the thread
 * ends when cb returns). One callback thread per conduit. */
UINT32 ipc_reg(IPC_CONDUIT_t *conduit, IPC_CB_t *callback) SYS_NOEXCEPT;

/* ---- Raw transfer, commands and tcp connections --------------------------------------------- */

/* A tcp input after ipc_open listens; ipc_accept waits up to timeout for a connection (replacing
 * the one before) and opens the conduit. A tcp output opens through ipc_connect, which never
 * waits: IPC_TIMEOUT while the connection is in progress, 0 once connected. On an open tcp
 * conduit ipc_send/ipc_recv carry messages (image then body on the stream). A peer that closes,
 * resets, stalls in mid-message or sends a body length above IPC_MAX_RECV_BODY loses its
 * connection: IPC_CONNECTION_LOST, after which the input accepts and the output connects anew. */
UINT32 ipc_accept(IPC_CONDUIT_t *conduit, UINT32 timeout) SYS_NOEXCEPT;
UINT32 ipc_connect(IPC_CONDUIT_t *conduit) SYS_NOEXCEPT;

/* Raw bytes without a message image on open udp and tcp conduits in contiguous mode, at most
 * IPC_BLOCK_SIZE per call: one datagram (udp) or every byte of the buffer (tcp). ipc_rawRecv
 * takes one datagram or one read of the connection; *buffLen is the capacity on entry (0:
 * IPC_BLOCK_SIZE) and the bytes received on return; a null *buff is allocated with mem_get and
 * stays the caller's. */
UINT32 ipc_rawSend(IPC_CONDUIT_t *conduit, void *buff, UINT32 buffLen, UINT32 timeout) SYS_NOEXCEPT;
UINT32 ipc_rawRecv(IPC_CONDUIT_t *conduit, void **buff, UINT32 *buffLen,
                   UINT32 timeout) SYS_NOEXCEPT;

/* Sends a command message (id, desc "id", response flag set, cmdLen body bytes) on the output
 * conduit cmdConduitName and receives the response body into rsp, at most cmdLen bytes (any size
 * with cmdLen 0), within rspTimeout. Both conduits are opened and closed by the call. */
UINT32 ipc_sendCommand(CHAR *cmdConduitName, CHAR *rspConduitName, UINT32 id, void *cmd,
                       UINT32 cmdLen, void *rsp, UINT32 rspTimeout) SYS_NOEXCEPT;

/* Adds (or rewrites) the udp output conduit "<pname>RspIn" towards ipAddress:port; pname is cut
 * at its first "." in place and may keep at most 26 characters. Not opened. */
UINT32 ipc_regRspConduit(CHAR *pname, CHAR *ipAddress, UINT32 port) SYS_NOEXCEPT;

/* Replaces the conduit's parameter text ("address:port" for udp and tcp); takes effect at the
 * next ipc_open. */
UINT32 ipc_setUdp(IPC_CONDUIT_t *conduit, CHAR *value) SYS_NOEXCEPT;

/* Build-information block of the conduit module. */
extern const CHAR ipc_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* IPC_H */
