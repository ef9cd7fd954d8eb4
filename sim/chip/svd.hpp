#pragma once
// The modelled chip as a CMSIS-SVD device description, for IDE debuggers
// and GDB's SVD helpers: every block the board models on declared
// registers, with its registers (offset, width, access, reset value of
// this chip's instance), their fields (bits, access, how a write or a read
// changes them) and the block's interrupts. Blocks the board does not model
// are left out and named in a comment at the top, as are modelled blocks
// whose registers are not declared yet.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

std::string svd_xml();

// The same registers word by word, as the models' banks hold them: block,
// register (array elements numbered), address, reset value, and the fields
// with their bits and access kinds (the names as the file gives them:
// identifiers, '_' for any other character, and a field repeated under one
// declared name numbered _1, _2, ... after the first). For checking the
// file.
struct DeclaredRegister {
    std::string block, name;
    std::uint32_t address = 0, reset = 0;
    unsigned width = 32;
    struct Field {
        std::string name;
        unsigned lsb = 0, width = 1;
        std::string access;  // the manual's name: rw, ro, wo, rc_w0, rc_w1, rc_r
    };
    std::vector<Field> fields;
};
std::vector<DeclaredRegister> declared_registers();

}  // namespace tw
