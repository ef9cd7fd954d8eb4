#pragma once
// A peripheral's DMA request line to the DMA controllers (RM0383 9.3.3):
// the peripheral asserts it while it has a data item for the controller or
// room for one (USART TXE with DMAT, SPI RXNE with RXDMAEN, ADC EOC with
// DMA ...); a stream whose channel selects it serves it with one transfer
// on its peripheral port, and that access takes the request down (a data
// register read or written clears the flag behind it). A request that no
// data access ends (a timer's update or compare event) is taken down by the
// controller's acknowledge. The controller also tells the peripheral when
// the stream has made the last transfer of its block (NDTR reached 0 in
// normal mode): an ADC with DDS = 0 then stops asking.
//
// Neutral: neither side sees the other's registers. Several streams may
// listen to one request (the request table gives most of them two); only
// an enabled stream that selects it acts on it.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tw {

class DmaRequest {
public:
    explicit DmaRequest(std::string name) : name_(std::move(name)) {}
    DmaRequest(const DmaRequest&) = delete;
    DmaRequest& operator=(const DmaRequest&) = delete;

    // "USART2_TX", "SPI1_RX", "TIM1_UP" (the request table's names).
    const std::string& name() const noexcept { return name_; }
    bool active() const noexcept { return level_; }

    // ---- peripheral side
    // The request's level now; listeners hear every change.
    void set(bool level) {
        if (level == level_) {
            return;
        }
        level_ = level;
        for (auto& l : listeners_) {
            l();
        }
    }
    // A pulse request (a timer event): raised now, down at the acknowledge.
    // One that comes while the last is still up is lost (missed() counts
    // them); the listeners hear it.
    void pulse() {
        if (!level_) {
            set(true);
            return;
        }
        ++missed_;
        for (auto& l : listeners_) {
            l();
        }
    }
    std::uint64_t missed() const noexcept { return missed_; }
    // Called after the controller's access for a request (pulse requests
    // clear here) and at the end of a stream's block.
    std::function<void()> on_acknowledge;
    std::function<void()> on_end_of_transfer;

    // ---- controller side
    void listen(std::function<void()> changed) { listeners_.push_back(std::move(changed)); }
    void acknowledge() {
        if (on_acknowledge) {
            on_acknowledge();
        }
    }
    void end_of_transfer() {
        if (on_end_of_transfer) {
            on_end_of_transfer();
        }
    }

private:
    std::string name_;
    bool level_ = false;
    std::uint64_t missed_ = 0;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace tw
