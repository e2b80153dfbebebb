// CRC-16-CCITT over unpacked bits (one bit per byte, only bit 0 counts), polynomial 0x1021,
// initial value 0xFFFF, no reflection and no final XOR, first element first. Packed data
// must be unpacked most significant bit first. An empty input gives 0xFFFF. Frames and
// DSSS bursts carry this CRC.
#pragma once
#include <cstddef>
#include <cstdint>

uint16_t crc16_bits(const uint8_t* bits, size_t n) noexcept;
