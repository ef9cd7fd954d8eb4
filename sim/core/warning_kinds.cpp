#include "core/warning_kinds.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tw {

namespace {

constexpr WarningKind kKinds[] = {
    {"adc-clock", "ADCCLK above the datasheet's 36 MHz (ADC_CCR.ADCPRE)"},
    {"adc-input-open", "an ADC channel converted with nothing driving its input: reads 0 V"},
    {"adc-internal-off", "the temperature sensor or VREFINT converted with TSVREFE (VBATE) off: "
                         "reads 0 V"},
    {"adc-off", "an ADC conversion started with ADON = 0: nothing converts"},
    {"adc-overrun", "an ADC result while the last was unread (DMA or EOCS = 1): lost, the group "
                    "stops"},
    {"adc-pin-not-analog", "an ADC channel's pin with a part on it is not in analog mode"},
    {"adc-sample-time", "an internal ADC channel sampled for less than the datasheet's 10 us"},
    {"adc-trigger-unmodelled", "an ADC external trigger that does not reach the ADC on this "
                               "board"},
    {"adc-unmodelled", "an ADC feature that is not modelled was used"},
    {"aircr-key", "AIRCR written without VECTKEY 0x05FA: the write is ignored"},
    {"backup-domain", "RCC_BDCR written while PWR_CR.DBP = 0 (write-protected): ignored"},
    {"clock-tree", "a clock set-up the manual does not allow (PLL ranges, wait states, "
                   "HSE mode, switching)"},
    {"dbgmcu-unmodelled", "a DBGMCU setting that is not modelled (the trace pins)"},
    {"dir-setup", "DIR changed too close to a STEP rising edge (driver set-up or hold time)"},
    {"dma-config", "a DMA stream set-up the manual reserves or forbids (DIR, sizes, circular "
                   "memory to memory)"},
    {"dma-config-while-enabled", "a DMA stream's set-up written while it is enabled: kept as it "
                                 "was"},
    {"dma-fifo-config", "a DMA FIFO threshold and burst the manual forbids: FEIF, the stream "
                        "stays off"},
    {"dma-flags-set", "a DMA stream enabled with its flags still set (FEIF, TEIF ...)"},
    {"dma-memory-to-memory", "memory to memory on DMA1, which cannot: transfer error"},
    {"dma-ndtr-zero", "a DMA stream enabled with NDTR = 0: nothing is served"},
    {"dma-no-request", "a DMA stream selects a channel with no modelled request: it waits"},
    {"dma-transfer-error", "a DMA access to nothing or to flash: TEIF, the stream disabled"},
    {"dma-unmodelled", "a DMA feature that is not modelled was used"},
    {"dwt-unmodelled", "a DWT feature that is not modelled was used"},
    {"exti-unmodelled", "an EXTI feature that is not modelled"},
    {"flash-unmodelled", "a FLASH interface feature that is not modelled was used (programming, "
                         "erasing, option bytes)"},
    {"fpu-off", "a floating-point instruction while CPACR leaves the FPU off (UsageFault)"},
    {"gpio-unmodelled", "a GPIO feature that is not modelled was used (output speed, the "
                        "configuration lock)"},
    {"held-in-reset", "a block written while its RCC reset bit holds it in reset: ignored"},
    {"i2c-abandoned", "an I2C transaction ended without a stop (lost arbitration, disable, reset)"},
    {"i2c-address-nack", "no part acknowledged the address an I2C master sent"},
    {"i2c-bus-held", "SDA held low on the display bus (an injected fault)"},
    {"i2c-ccr", "I2C CCR below its minimum for the mode: the bus runs faster than asked"},
    {"i2c-config-while-enabled", "I2C CCR or TRISE written while PE = 1"},
    {"i2c-data-nack", "a data byte the I2C master sent was not acknowledged"},
    {"i2c-disabled-mid-transfer", "I2C disabled or reset while master: lines let go, no stop"},
    {"i2c-dr-overwrite", "I2C DR written while it held an unsent byte (TxE = 0): a byte is lost"},
    {"i2c-dr-write-receiving", "I2C DR written while the master receives: ignored"},
    {"i2c-freq", "I2C CR2.FREQ does not match PCLK1: set-up and hold delays are wrong"},
    {"i2c-pins-unrouted", "an I2C pin taken off the bus during a transaction"},
    {"i2c-push-pull", "an I2C pin routed push-pull instead of open-drain"},
    {"i2c-read-not-nacked", "an I2C read ended after a byte read with ACK (last byte not NACKed)"},
    {"i2c-reset-write", "an I2C register written while SWRST holds the block in reset: ignored"},
    {"i2c-too-fast", "SCL faster than the expander's rated 100 kHz"},
    {"i2c-trise", "I2C TRISE allows a longer rise time than the mode permits"},
    {"i2c-unmodelled", "an I2C control bit that is not modelled was set (stored only)"},
    {"itm-disabled", "an ITM stimulus port written while the ITM or the port is off: nothing sent"},
    {"itm-locked", "ITM_TER, ITM_TPR or ITM_TCR written while ITM_LAR locks them: ignored"},
    {"itm-unmodelled", "an ITM feature that is not modelled was enabled (timestamps, "
                       "synchronisation, DWT packets)"},
    {"iwdg-locked", "IWDG PR or RLR written without the key 0x5555 first: ignored"},
    {"iwdg-unmodelled", "an IWDG feature that is not modelled"},
    {"lcd-address", "a DDRAM address the display does not have in its line mode"},
    {"lcd-busy", "an instruction or data strobed into the LCD while it was busy: not executed"},
    {"lcd-hold", "LCD RS or RW changed with the falling edge of E (address hold time)"},
    {"pin-contention", "the chip drives a pin against a part on the board"},
    {"pwr-unmodelled", "a PWR feature that is not modelled was used (low-power modes, the PVD, "
                       "the backup regulator)"},
    {"rcc-unmodelled", "an RCC feature that is not modelled was used (spread spectrum)"},
    {"reset", "the board's reset button (NRST) pressed"},
    {"scs-unmodelled", "a feature of the system control space (NVIC, SCB) that is not modelled"},
    {"semihosting", "a semihosting operation the board does not answer (files, system): r0 = -1"},
    {"serial-input-dropped", "bytes from the host's console port came faster than the line "
                             "carries while its buffer was full: dropped"},
    {"spi-config", "an SPI set-up the manual asks to avoid (RXONLY with BIDIMODE)"},
    {"spi-config-busy", "the SPI frame format or clock changed during a frame"},
    {"spi-disabled-busy", "SPE or MSTR cleared during an SPI frame: the frame is cut"},
    {"spi-flash-busy", "a command to the SPI flash while it programs or erases: ignored"},
    {"spi-flash-command", "an opcode the SPI flash does not know: ignored"},
    {"spi-flash-mode", "an SPI frame to the flash in a clock mode it does not work in"},
    {"spi-flash-not-write-enabled", "a program, erase or status write to the SPI flash without "
                                    "WRITE ENABLE first: refused"},
    {"spi-flash-power-down", "a command to the SPI flash in power-down: ignored"},
    {"spi-flash-protected", "a program or erase of an area the SPI flash's status register "
                            "protects: refused"},
    {"spi-flash-too-fast", "SCK faster than the SPI flash's rated clock for the command"},
    {"spi-mode-fault", "an SPI master's NSS went low: MODF, SPE and MSTR cleared"},
    {"spi-not-master", "SPI DR written with SPE = 1 and MSTR = 0: as a slave nothing moves"},
    {"spi-overrun", "an SPI word received while RXNE was set: lost (OVR)"},
    {"spi-pins-not-routed", "an SPI frame with SCK on no pin: nothing on the bus sees it"},
    {"spi-tx-overwrite", "SPI DR written while TXE = 0: the waiting word is replaced"},
    {"spi-unmodelled", "an SPI feature that is not modelled was used"},
    {"step-pulse-width", "a STEP pulse high or low for less than the driver's minimum"},
    {"step-without-dir", "a STEP rising edge while nothing drives DIR"},
    {"syscfg-unmodelled", "a SYSCFG setting that is not modelled"},
    {"systick-unmodelled", "a SysTick register or field that is not modelled was used"},
    {"timer-unmodelled", "a timer mode or setting that is not modelled"},
    {"unclocked", "an access to a block whose clock is off (reads 0, writes ignored)"},
    {"unmapped-access", "an access where no peripheral is mapped (reads 0, writes ignored)"},
    {"unmodelled-block", "the first access to a block of the chip without a model, or a "
                          "poll of one of its registers (reads 0)"},
    {"unmodelled-register", "an access to a register that is not modelled"},
    {"unprivileged-access", "an unprivileged access the core would fault (let through)"},
    {"usart-brr-busy", "USART BRR changed during a frame"},
    {"usart-brr-invalid", "USART BRR gives no bit rate: nothing is sent"},
    {"usart-disabled", "USART DR written with UE or TE off: nothing is sent"},
    {"usart-format-busy", "USART frame format or stop bits changed during a frame"},
    {"usart-framing-error", "a USART received a word with its stop bit low"},
    {"usart-noise", "a USART's samples of a received bit disagreed"},
    {"usart-overrun", "a USART word arrived while DR still held the last one: lost"},
    {"usart-parity-error", "a USART received a word with a parity error"},
    {"usart-tx-aborted", "USART UE or TE cleared while a frame was on the line: word lost"},
    {"usart-tx-overwrite", "USART DR written while TXE = 0: the waiting word is replaced"},
    {"usart-unmodelled", "a USART feature that is not modelled was enabled"},
    {"vectreset", "AIRCR.VECTRESET written by the running core: the core alone is reset"},
    {"wwdg-unmodelled", "a WWDG feature that is not modelled"},
};

constexpr bool sorted() {
    for (std::size_t i = 1; i < std::size(kKinds); ++i) {
        if (!(kKinds[i - 1].kind < kKinds[i].kind)) {
            return false;
        }
    }
    return true;
}
static_assert(sorted(), "warning kinds in alphabetical order, each once");

std::size_t edits(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::span<const WarningKind> warning_kinds() {
    return kKinds;
}

bool is_warning_kind(std::string_view kind) {
    return std::binary_search(std::begin(kKinds), std::end(kKinds), WarningKind{kind, {}},
                              [](const WarningKind& a, const WarningKind& b) {
                                  return a.kind < b.kind;
                              });
}

std::string_view nearest_warning_kind(std::string_view kind) {
    std::string_view best = kKinds[0].kind;
    std::size_t best_d = edits(kind, best);
    for (const auto& k : kKinds) {
        const std::size_t d = edits(kind, k.kind);
        if (d < best_d) {
            best = k.kind;
            best_d = d;
        }
    }
    return best;
}

}  // namespace tw
