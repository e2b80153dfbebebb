// The (255,223) Reed-Solomon outer code of CCSDS telemetry: GF(2^8) with field polynomial
// x^8 + x^7 + x^2 + x + 1, generator roots (alpha^11)^j for j = 112..143, 32 check symbols,
// up to 16 symbol errors corrected per codeword. Symbols on the wire are in the CCSDS
// dual-basis representation; the codec converts to the conventional basis internally, so
// callers only ever see dual-basis bytes. The field and generator tables are built once per
// process on first use (thread-safe); everything else is re-entrant and allocation-free.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int RS_N = 255;      // codeword length in bytes
constexpr int RS_K = 223;      // data bytes per codeword
constexpr int RS_NROOTS = 32;  // check bytes per codeword
constexpr int RS_T = 16;       // correctable symbol errors per codeword

// Check bytes for 223 dual-basis data bytes. data and parity are read/written with the
// given strides (1 for a contiguous codeword, I for an interleaved block of depth I).
void rs_encode(const uint8_t* data, uint8_t* parity, size_t stride = 1) noexcept;

// Decodes one dual-basis codeword in place (errors only). Returns the number of symbols
// repaired (0 for a clean codeword), or -1 when the codeword is uncorrectable; an
// uncorrectable codeword is left exactly as received.
int rs_decode(uint8_t* codeword, size_t stride = 1) noexcept;

// Basis conversions (exposed for tests): dual basis -> conventional and back.
uint8_t rs_dual_to_conv(uint8_t dual) noexcept;
uint8_t rs_conv_to_dual(uint8_t conv) noexcept;
