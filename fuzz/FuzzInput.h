// Takes a fuzz input apart: fixed fields, length-prefixed pieces and NUL-separated texts.
//
// Reads never fail: past the end a number reads as 0 and a piece as empty, so every input, however
// short, is a valid one and the fuzzer's mutations all reach the code under test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    size_t Left() const { return m_size - m_at; }

    uint8_t Byte() { return Empty() ? 0 : m_data[m_at++]; }
    uint16_t Le16() {
        const uint8_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }

    // At most `n` bytes, fewer at the end.
    Bytes Take(size_t n) {
        const size_t count = std::min(n, Left());
        Bytes bytes(m_data + m_at, m_data + m_at + count);
        m_at += count;
        return bytes;
    }
    // A piece with a one-byte or a two-byte length in front.
    Bytes Piece8() { return Take(Byte()); }
    Bytes Piece16() { return Take(Le16()); }
    // The bytes up to the next NUL (which is dropped) or the end.
    std::string Text() {
        const uint8_t* start = m_data + m_at;
        const uint8_t* end = std::find(start, m_data + m_size, uint8_t{0});
        m_at = std::min(m_size, static_cast<size_t>(end - m_data) + 1);
        return {start, end};
    }
    Bytes Rest() { return Take(Left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace fuzz
