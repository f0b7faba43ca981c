// Inside view of the CRC engine for its tests and benchmark: the selected table and the plain
// one-lookup-per-byte form that the fast path must always agree with.
#pragma once

#include <cstddef>

#include "kuro_types.h"

// The 256-entry table of the width selected by kuro_crc_init; null before the first init.
const KURO_UINT32 *kuro_crci_table();

// Same result as kuro_crc_calc with the selected width, one table lookup per byte.
KURO_UINT32 kuro_crci_calcBytewise(const KURO_UINT8 *data, std::size_t length);
