#include "core/thumb_timing.hpp"

namespace tw {

namespace {

BlockTiming::Masks after(BlockTiming::Masks masks, ThumbInsn::MaskEffect e) {
    using M = BlockTiming::Masks;
    switch (e) {
        case ThumbInsn::MaskEffect::None:
            return masks;
        case ThumbInsn::MaskEffect::Unknown:
            return M::Unknown;
        case ThumbInsn::MaskEffect::PrimaskSet:
            return masks == M::Unknown ? M::Unknown : M::Disabled;
        case ThumbInsn::MaskEffect::PrimaskClear:
            return masks == M::Unknown ? M::Unknown : M::Enabled;
    }
    return masks;
}

}  // namespace

BlockTiming analyse_block(std::span<const std::uint8_t> code, std::uint32_t addr, bool after_ldst) {
    using Pipe = ThumbInsn::Pipe;
    BlockTiming t;
    std::size_t pos = 0;
    Pipe prev = after_ldst ? Pipe::LoadStore : Pipe::Other;
    unsigned in_it = 0;  // instructions of an IT block still to come
    auto masks = BlockTiming::Masks::AsAtStart;
    while (pos + 2 <= code.size()) {
        const auto pc = addr + static_cast<std::uint32_t>(pos);
        const std::uint16_t h1 = static_cast<std::uint16_t>(code[pos] | (code[pos + 1] << 8));
        if (pos != 0 && in_it == 0) {
            t.boundaries.push_back({pc, t.cycles, prev == Pipe::LoadStore, masks});
        }
        if (is_wide(h1) && pos + 4 > code.size()) {
            break;
        }
        const std::uint16_t h2 =
            is_wide(h1) ? static_cast<std::uint16_t>(code[pos + 2] | (code[pos + 3] << 8)) : 0;
        const ThumbInsn in = decode_thumb(h1, h2);
        if (in_it > 0) {
            --in_it;
        } else {
            in_it = in.it_count;
        }
        t.self_loop = t.self_loop || (in.self_branch && code.size() == 2);
        masks = after(masks, in.masks);
        if (in.mem) {
            MemOp op = *in.mem;
            op.pc = pc;
            op.cycle_offset = t.cycles;
            t.mem_ops.push_back(op);
        }
        std::uint32_t c = in.cycles;
        if (in.pipe == Pipe::LoadStore && prev == Pipe::LoadStore && c > 1) {
            c -= 1;  // pipelined with the previous single load/store
        }
        prev = in.pipe;
        if (in.fp && !t.uses_fp) {
            t.uses_fp = true;
            t.first_fp_pc = pc;
        }
        t.wfi = t.wfi || in.wfi;
        t.sev = t.sev || in.sev;
        t.cycles += c;
        t.instructions += 1;
        t.exit = in.exit;
        t.call = in.call;
        t.ret = in.ret;
        pos += in.size;
    }
    t.end = addr + static_cast<std::uint32_t>(pos);
    return t;
}

}  // namespace tw
