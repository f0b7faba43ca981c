/* Serial ports: opens a serial device and puts its line settings (speed, character size, parity,
 * stop bits, processing, flow control) into effect. The conduit layer opens conduits of type sp
 * and usb through it.
 *
 *   SP_PORT_SETTINGS_t s = {0};
 *   strcpy(s.devName, "ttyUSB0");
 *   s.speed = SP_115200_BAUD;
 *   s.dataBits = SP_8_BITS;
 *   SINT32 fd;
 *   if (sp_init(&s, &fd) != SP_OK) { CHAR *text; sp_error(NULL, &text); ... }
 */
#ifndef SP_H
#define SP_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the serial module: 0 on success, SP_ERROR on failure. */
#define SP_OK 0u
#define SP_ERROR 0xbad00001u

/* Device name below "/dev/", NUL included (9 characters at most). */
#define SP_DEV_NAME_LEN 10

typedef enum { SP_FALSE = 0, SP_TRUE = 1 } SP_BOOLEAN_t;

typedef enum {
    SP_COM0 = 0,
    SP_COM1,
    SP_COM2,
    SP_COM3,
    SP_COM4,
    SP_COM5,
    SP_COM6,
    SP_COM7,
    SP_COM8,
    SP_COM9,
    SP_COM10,
    SP_COM11,
    SP_COM12,
    SP_COM13,
    SP_COM14,
    SP_COM15
} SP_PORT_NUMBER_t;

/* The Linux terminal interface's own speed codes (B1200 ... B4000000). */
typedef enum {
    SP_1200_BAUD = 9,
    SP_2400_BAUD = 11,
    SP_4800_BAUD = 12,
    SP_9600_BAUD = 13,
    SP_19200_BAUD = 14,
    SP_38400_BAUD = 15,
    SP_57600_BAUD = 4097,
    SP_115200_BAUD = 4098,
    SP_230400_BAUD = 4099,
    SP_460800_BAUD = 4100,
    SP_500000_BAUD = 4101,
    SP_576000_BAUD = 4102,
    SP_921600_BAUD = 4103,
    SP_1000000_BAUD = 4104,
    SP_1152000_BAUD = 4105,
    SP_1500000_BAUD = 4106,
    SP_2000000_BAUD = 4107,
    SP_2500000_BAUD = 4108,
    SP_3000000_BAUD = 4109,
    SP_3500000_BAUD = 4110,
    SP_4000000_BAUD = 4111
} SP_PORT_SPEED_t;

/* The terminal interface's character sizes (CS5 ... CS8). */
typedef enum { SP_5_BITS = 0, SP_6_BITS = 16, SP_7_BITS = 32, SP_8_BITS = 48 } SP_DATA_BITS_t;

typedef enum { SP_NO_PARITY = 0, SP_EVEN_PARITY = 1, SP_ODD_PARITY = 2 } SP_PORT_PARITY_t;

typedef enum { SP_NO_STOP_BIT = 0, SP_ONE_STOP_BIT = 1, SP_TWO_STOP_BITS = 2 } SP_STOP_BITS_t;

typedef enum { SP_RAW = 0, SP_RAW_SYSTEM = 1, SP_CANONICAL = 2 } SP_INPUT_OUTPUT_t;

typedef enum { SP_DISABLED = 0, SP_ENABLED = 1 } SP_FLOW_CONTROL_t;

typedef struct {
    SP_BOOLEAN_t usb;                      /* SP_TRUE for a USB serial adapter (/dev/ttyUSB<n>) */
    SP_PORT_NUMBER_t port;                 /* used when devName is empty or fails to open */
    CHAR devName[SP_DEV_NAME_LEN];         /* device below "/dev/"; empty for none */
    SP_PORT_SPEED_t speed;                 /* input and output speed */
    SP_DATA_BITS_t dataBits;               /* character size */
    SP_PORT_PARITY_t parity;               /* parity */
    SP_STOP_BITS_t stopBit;                /* any valid value sets one stop bit */
    SP_INPUT_OUTPUT_t inputOutput;         /* input and output processing */
    SP_FLOW_CONTROL_t hardwareFlowControl; /* RTS/CTS */
    SP_FLOW_CONTROL_t softwareFlowControl; /* XON/XOFF */
} SP_PORT_SETTINGS_t;

/* Opens the device ("/dev/<devName>", else "/dev/ttyS<port>" or "/dev/ttyUSB<port>") for reading
 * and writing, applies the settings, makes the descriptor non-blocking and discards pending
 * input and output. *comPort receives the descriptor (-1 until one is open); the caller closes
 * it. A refused setting closes the device again and leaves *comPort at -1. */
UINT32 sp_init(SP_PORT_SETTINGS_t *portSettings, SINT32 *comPort) SYS_NOEXCEPT;

/* SP_TRUE makes sp_init print the terminal settings before and after the change. Returns 0. */
UINT32 sp_debug(SP_BOOLEAN_t debug) SYS_NOEXCEPT;

/* 0; the module's last code (when lastRetCode is not null) and its last-error text ("NULL"
 * before the first failure). */
UINT32 sp_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the serial module. */
extern const CHAR sp_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* SP_H */
