/*
 * Filename: vamtcm.cpp
 *
 * Description: VAM Tx command manager thread
 *
 */
#include "vamtcm.h"

#include <cstdlib>
#include <cstring>

#include "ipc.h"
#include "log.h"
#include "mem.h"
#include "sdn.h"
#include "sys.h"
#include "sysmsg.h"

#define VAMTCM_LOG(fileLvl, dispLvl, ...) \
    log_print(__LINE__, "vamtcm", LOG_LEVELS(fileLvl, dispLvl), __VA_ARGS__)

namespace {

constexpr const CHAR *kSource = "vamtcm";

const CHAR *ipcErrorText() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

// The framework's shutdown hook: the process ends from outside.
void vamtcmi_ctrlShutdownHandler() {}

void openOrExit(const CHAR *name, IPC_CONDUIT_t *conduit) {
    const UINT32 rc = ipc_open(const_cast<CHAR *>(name), conduit);
    if (rc != IPC_OK && rc != IPC_ALREADY_OPEN) {
        VAMTCM_LOG(255, 255, "%s", ipcErrorText());
        std::exit(1);
    }
}

// The generic response: the request's header, a zero-filled body of the request's length, cut
// to the response buffer so that the send never reads past it.
void prepareGenericResponse(IPC_MSG_t *response, void *responseBody) {
    if (response->head.len > VAMTCM_RSP_BODY_LEN) response->head.len = VAMTCM_RSP_BODY_LEN;
    response->body = responseBody;
    std::memset(responseBody, 0, response->head.len);
}

}  // namespace

void *vamtcm_exec(void *) {
    VAMTCM_LOG(1, 1, "VAMTCM is up");
    IPC_MSG_t *response = nullptr;
    if (ipc_allocMsg(&response, 0) != IPC_OK) {
        VAMTCM_LOG(255, 255, "%s", ipcErrorText());
        std::exit(1);
    }
    void *const responseBody = response->body;

    IPC_CONDUIT_t ctrlIn = -1;
    IPC_CONDUIT_t rspOut = -1;
    openOrExit(VAMTCM_CTRL_IN, &ctrlIn);
    openOrExit(VAMTCM_RSP_OUT, &rspOut);
    // The PSD port opened before the threads started; with the control conduit open the process
    // does all it is for, which is what a service manager waits for.
    sdn_notify("READY=1");

    IPC_MSG_t request{};
    for (;;) {
        VAMTCM_LOG(6, 6, "VAMTCM waiting for message");
        request.head.len = 0;
        request.body = nullptr;
        if (ipc_recv(&ctrlIn, &request, VAMTCM_RECV_TIMEOUT_MS) != IPC_OK) {
            VAMTCM_LOG(3, 3, "%s", ipcErrorText());
        } else {
            response->head = request.head;
            response->body = responseBody;
            VAMTCM_LOG(6, 6, "Recv CMD: %08X", static_cast<unsigned>(request.head.id));
            if (request.head.id - SYSMSG_CTRL_FIRST_ID <=
                SYSMSG_CTRL_LAST_ID - SYSMSG_CTRL_FIRST_ID)
                sys_msgHandler(&request, response, vamtcmi_ctrlShutdownHandler);
            if (request.head.rsp == 1) {
                VAMTCM_LOG(2, 2, "Send Resp: %d", static_cast<int>(request.head.id));
                prepareGenericResponse(response, responseBody);
                if (ipc_send(&rspOut, response, IPC_WAIT_FOREVER) != IPC_OK)
                    VAMTCM_LOG(1, 1, "%s", ipcErrorText());
            }
        }
        if (request.body != nullptr) {
            mem_release(__LINE__, kSource, request.body);
            request.body = nullptr;
        }
    }
}
