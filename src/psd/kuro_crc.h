/* CRC engine of the PSD message library: the table-driven, MSB-first CRC (no reflection, no final
 * XOR) that the transport header carries over every PSD body, in an 8- and a 32-bit width.
 *
 *     KURO_UINT32 crc;
 *     kuro_crc_init(32);
 *     kuro_crc_calc(body, bodyLen, &crc);   // "123456789" gives 0xD63FA26B
 *
 * The selected width is process-wide state: one thread at a time, or one width for everyone. */
#ifndef KURO_CRC_H
#define KURO_CRC_H

#include "kuro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the module's constant version text (not to be freed). */
const KURO_CHAR *kuro_crc_getVersion(void);

/* Selects the width, 8 or 32. Returns 1; any other width returns 2 and keeps the previous one. */
KURO_UINT32 kuro_crc_init(KURO_UINT32 crcLength);

/* CRC of `length` bytes at `data`, starting from the seed of the selected width; the width-8
 * result lies in bits 31..24. Before any kuro_crc_init the result is 0. Always returns 1;
 * `data` must hold `length` bytes, and `length` must not be negative. */
KURO_UINT32 kuro_crc_calc(const KURO_UINT8 *data, KURO_SINT32 length, KURO_UINT32 *crc);

#ifdef __cplusplus
}
#endif

#endif /* KURO_CRC_H */
