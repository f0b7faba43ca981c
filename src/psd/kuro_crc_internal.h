// Inside view of the CRC engine: the pure 32-bit CRC the library's own code calls (no
// process-wide state, safe from any thread), and for the tests and benchmark the selected table
// and the plain one-lookup-per-byte form that the fast path must always agree with.
#pragma once

#include <cstddef>

#include "kuro_types.h"

// The 256-entry table of the width selected by kuro_crc_init; null before the first init.
const KURO_UINT32 *kuro_crci_table();

// Same result as kuro_crc_calc with the selected width, one table lookup per byte.
KURO_UINT32 kuro_crci_calcBytewise(const KURO_UINT8 *data, std::size_t length);

// CRC-32 of the transport header (MSB first, polynomial 0x04C11DD7, seed 0xFFFFFFFF, no
// reflection, no final XOR) over `length` bytes at `data`: the same value kuro_crc_calc gives
// after kuro_crc_init(32), without touching the selected width. Pure and thread-safe; a null
// `data` with `length` 0 gives the seed.
KURO_UINT32 kuro_crci_crc32(const KURO_UINT8 *data, std::size_t length);

// The same CRC by the table path alone, whatever the processor offers (the fall-back that the
// carry-less multiply path must agree with).
KURO_UINT32 kuro_crci_crc32Table(const KURO_UINT8 *data, std::size_t length);
