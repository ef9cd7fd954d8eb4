// tarnwick-svd: writes the modelled chip's SVD file (tarnwick-svd FILE), or
// the registers as the board declares them, one a line, for checking it
// (tarnwick-svd --declared).
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <string>

#include "chip/svd.hpp"

int main(int argc, char** argv) {
    const std::string arg = argc == 2 ? argv[1] : "";
    if (arg.empty() || arg == "--help") {
        std::cerr << "usage: tarnwick-svd FILE | --declared\n";
        return 2;
    }
    if (arg == "--declared") {
        // block register address reset width field:lsb:width:access ...
        for (const auto& r : tw::declared_registers()) {
            std::cout << fmt::format("{} {} 0x{:08X} 0x{:08X} {}", r.block, r.name, r.address,
                                     r.reset, r.width);
            for (const auto& f : r.fields) {
                std::cout << fmt::format(" {}:{}:{}:{}", f.name, f.lsb, f.width, f.access);
            }
            std::cout << "\n";
        }
        return 0;
    }
    std::ofstream out(arg);
    out << tw::svd_xml();
    out.close();
    if (!out) {
        std::cerr << "tarnwick-svd: cannot write '" << arg << "'\n";
        return 2;
    }
    return 0;
}
