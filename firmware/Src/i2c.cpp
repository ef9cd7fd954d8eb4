// I2C1 bus master, write transactions only (RM0383 18.3.3, master
// transmitter, figure 164):
//
//   wait !BUSY   START   SB: read SR1, write DR = address   ADDR: read SR1, SR2
//   then per byte: write DR, wait BTF   then STOP
//
//   ST  SAD+W  A  B0  A  B1  A ... Bn-1  A  SP
//
// While it waits for software after SB, ADDR or BTF the peripheral holds SCL
// low, so a pre-empting interrupt only stretches the transaction.
//
// Every wait is bounded by a poll count, not by the millisecond tick (so it
// ends whether the tick runs or not), and also ends on an error flag. A
// transaction that meets a missing acknowledge (AF), lost arbitration (ARLO),
// a bus error (BERR) or a time-out is abandoned: STOP requested, the error
// flags cleared, and if the bus still does not come free the lines are
// cleared by hand (below) and, if that does not free them either, the block
// goes through a software reset and is set up again as i2c_init leaves it.
//
// Bus clear (I2C-bus standard, "bus clear"): a slave interrupted in the middle
// of a byte keeps SDA low until it has been clocked to the end of that byte.
// With the block disabled, PB8 and PB9 become open-drain outputs; SCL is
// pulsed, at most nine times, until SDA reads high, and a STOP (SDA rising
// while SCL is high) leaves every slave idle. Then the pins go back to the
// block.

#include "i2c.h"

#include "board.h"
#include "stm32f411.h"

namespace {

// ---------------------------------------------------------------------------
// Bus timing, standard mode from the 16 MHz PCLK1 (RM0383 18.6.2, 18.6.8,
// 18.6.9).
constexpr uint32_t kPclk1Hz = board::kClockHz;
constexpr uint32_t kSclHz = 100'000U;  // PCF8574: 100 kHz at most

// CR2 FREQ: the peripheral clock in MHz; 2 .. 50 allowed.
constexpr uint32_t kFreqMhz = kPclk1Hz / 1'000'000U;
static_assert(kFreqMhz * 1'000'000U == kPclk1Hz, "FREQ must state PCLK1 exactly");
static_assert(kFreqMhz >= 2U && kFreqMhz <= 50U);
constexpr uint32_t kCr2 = kFreqMhz << I2C_CR2_FREQ_Pos;
static_assert(kCr2 == 0x10U);

// Standard mode (FS = 0): SCL high and low each CCR periods of PCLK1.
constexpr uint32_t kCcrField = kPclk1Hz / (2U * kSclHz);
static_assert(kCcrField * 2U * kSclHz == kPclk1Hz, "SCL must come out at exactly 100 kHz");
static_assert(kCcrField >= 4U && kCcrField <= (I2C_CCR_CCR >> I2C_CCR_CCR_Pos));
constexpr uint32_t kCcr = kCcrField << I2C_CCR_CCR_Pos;  // FS = 0, DUTY = 0
static_assert(kCcr == 0x0050U);

// TRISE: the standard-mode maximum SCL rise time of 1000 ns in PCLK1
// periods, plus one.
constexpr uint32_t kMaxRiseNs = 1000U;
constexpr uint32_t kTrise = (kMaxRiseNs * kFreqMhz) / 1000U + 1U;
static_assert(kTrise == 17U && kTrise <= (I2C_TRISE_TRISE >> I2C_TRISE_TRISE_Pos));

// ---------------------------------------------------------------------------
// Wait bound. The longest legitimate wait is one byte on the wire, nine SCL
// periods (90 us), or the STOP of the previous transaction. A poll takes at
// least kMinCyclesPerPoll core cycles (an APB1 register read, a test and a
// branch), so this many polls last at least kWaitBudgetUs; slower polls only
// make the bound longer, a few milliseconds at most.
constexpr uint32_t kCoreHz = board::kClockHz;
constexpr uint32_t kWaitBudgetUs = 2'000U;
constexpr uint32_t kMinCyclesPerPoll = 4U;
constexpr uint32_t kPollBudget = (kCoreHz / 1'000'000U) * kWaitBudgetUs / kMinCyclesPerPoll;
static_assert(kPollBudget == 8'000U);

constexpr uint32_t kSr1Errors = I2C_SR1_AF | I2C_SR1_ARLO | I2C_SR1_BERR;
// SR1 flags that software clears by writing 0 (rc_w0); writing 1 to one of
// them leaves it unchanged.
constexpr uint32_t kSr1ClearedByZero = I2C_SR1_SMBALERT | I2C_SR1_TIMEOUT | I2C_SR1_PECERR |
                                       I2C_SR1_OVR | I2C_SR1_AF | I2C_SR1_ARLO | I2C_SR1_BERR;

// Polls until done() holds; false if the budget runs out first.
template <typename Predicate>
bool wait_until(Predicate done) noexcept {
  for (uint32_t polls = kPollBudget; polls != 0U; --polls) {
    if (done()) {
      return true;
    }
  }
  return false;
}

bool wait_bus_free() noexcept {
  return wait_until([] { return (I2C1->SR2 & I2C_SR2_BUSY) == 0U; });
}

// Polls SR1 until flag is set. Leaves the wait early on an error flag;
// true only for the flag without an error.
bool wait_sr1(uint32_t flag) noexcept {
  uint32_t sr1 = 0U;
  const bool seen = wait_until([&sr1, flag] {
    sr1 = I2C1->SR1;
    return (sr1 & (flag | kSr1Errors)) != 0U;
  });
  return seen && (sr1 & kSr1Errors) == 0U;
}

// ---------------------------------------------------------------------------
// Bus clear by hand on PB8 (SCL) and PB9 (SDA) as open-drain outputs.
using board::kScl;
using board::kSda;
static_assert(kScl.port == kSda.port && board::afr_index(kScl) == 1U &&
              board::afr_index(kSda) == 1U);
constexpr uint32_t kSclPin = board::pin_bit(kScl);
constexpr uint32_t kSdaPin = board::pin_bit(kSda);
// BSRR: bits 0-15 set the output (an open-drain pin lets go, the pull-up
// takes the line high), bits 16-31 reset it (the pin pulls the line low)
// (RM0383 8.4.7).
constexpr uint32_t kBsrrResetShift = 16U;
// Mode 10 (alternate function) is the upper bit of each field, 01 (output)
// the lower one.
constexpr uint32_t kModerAf = board::moder_bits(kScl, 0b10U) | board::moder_bits(kSda, 0b10U);
constexpr uint32_t kModerOutputBits =
    board::moder_bits(kScl, 0b01U) | board::moder_bits(kSda, 0b01U);
constexpr uint32_t kBusClearClocks = 9U;
// Half an SCL period of the bus clear. Standard mode asks for at least
// 4.7 us low and 4.0 us high; one pass of the counted wait (a load, an add,
// a store, a compare and a branch) takes at least kMinCyclesPerPass core
// cycles, so kHalfClockPasses passes last at least 5 us and SCL stays below
// 100 kHz. Slower passes, or interrupts, only stretch the clock, which the
// bus allows.
constexpr uint32_t kHalfClockUs = 5U;
constexpr uint32_t kMinCyclesPerPass = 8U;
constexpr uint32_t kHalfClockPasses = (kCoreHz / 1'000'000U) * kHalfClockUs / kMinCyclesPerPass;
static_assert(kHalfClockPasses == 10U);

void wait_half_clock() noexcept {
  // Volatile: every pass is a load, compare and store, never folded away.
  volatile uint32_t pass = 0U;
  while (pass < kHalfClockPasses) {
    pass = pass + 1U;
  }
}

GPIO_TypeDef* bus_port() noexcept { return board::gpio(kScl); }

bool sda_high() noexcept { return (bus_port()->IDR & kSdaPin) != 0U; }

// Up to nine SCL pulses while SDA is low, then a STOP when SDA is free.
// The block must be disabled (PE = 0), so that it drives neither line.
void bus_clear() noexcept {
  // Outputs released before the pins are handed over from the block.
  bus_port()->BSRR = kSclPin | kSdaPin;
  clear_bits(bus_port()->MODER, kModerAf);
  set_bits(bus_port()->MODER, kModerOutputBits);
  wait_half_clock();
  for (uint32_t clocks = 0U; clocks < kBusClearClocks && !sda_high(); ++clocks) {
    bus_port()->BSRR = kSclPin << kBsrrResetShift;  // SCL low
    wait_half_clock();
    bus_port()->BSRR = kSclPin;  // SCL released: high
    wait_half_clock();
  }
  if (sda_high()) {
    // STOP: SDA low while SCL is low, SCL high, then SDA high.
    bus_port()->BSRR = kSclPin << kBsrrResetShift;
    wait_half_clock();
    bus_port()->BSRR = kSdaPin << kBsrrResetShift;
    wait_half_clock();
    bus_port()->BSRR = kSclPin;
    wait_half_clock();
    bus_port()->BSRR = kSdaPin;
    wait_half_clock();
  }
  // Back to alternate function 4 (AFRH and OTYPER never changed).
  clear_bits(bus_port()->MODER, kModerOutputBits);
  set_bits(bus_port()->MODER, kModerAf);
}

// Software reset, then the timing registers and PE, written while PE = 0.
// After the reset every field touched here is 0, so setting bits yields
// exactly the values computed above.
void reset_and_configure() noexcept {
  I2C1->CR1 = I2C_CR1_SWRST;
  clear_bits(I2C1->CR1, I2C_CR1_SWRST);
  set_bits(I2C1->CR2, kCr2);
  set_bits(I2C1->CCR, kCcr);
  I2C1->TRISE = kTrise;
  set_bits(I2C1->CR1, I2C_CR1_PE);
}

// Abandons a transaction: STOP releases the bus (as master, or as the slave
// that lost arbitration), then the error flags are cleared. A bus that stays
// BUSY after that has a line held low: the block lets go of the pins (PE
// cleared), the lines are cleared by hand, and the block is enabled again.
// If the bus is still BUSY, the block no longer sees it correctly: reset it.
void recover() noexcept {
  set_bits(I2C1->CR1, I2C_CR1_STOP);
  I2C1->SR1 = kSr1ClearedByZero & ~kSr1Errors;
  if (!wait_bus_free()) {
    clear_bits(I2C1->CR1, I2C_CR1_PE);
    bus_clear();
    set_bits(I2C1->CR1, I2C_CR1_PE);
    if ((I2C1->SR2 & I2C_SR2_BUSY) != 0U) {
      reset_and_configure();
    }
  }
}

// START, address, data, STOP on a free bus; false on an error or time-out.
bool write_transaction(char saddr, const uint8_t* buffer, uint8_t length) noexcept {
  set_bits(I2C1->CR1, I2C_CR1_START);
  if (!wait_sr1(I2C_SR1_SB)) {
    return false;
  }
  // The SR1 read that saw SB, then this DR write, clear SB.
  I2C1->DR = static_cast<uint32_t>(static_cast<uint8_t>(saddr)) << 1U;
  if (!wait_sr1(I2C_SR1_ADDR)) {
    return false;
  }
  // The SR1 read that saw ADDR, then this SR2 read, clear ADDR.
  [[maybe_unused]] volatile int Temp = static_cast<int>(I2C1->SR2);
  for (uint8_t i = 0U; i < length; ++i) {
    I2C1->DR = buffer[i];
    // BTF, not TXE: the byte and its acknowledge clock are complete.
    if (!wait_sr1(I2C_SR1_BTF)) {
      return false;
    }
  }
  set_bits(I2C1->CR1, I2C_CR1_STOP);
  return true;
}

constexpr uint32_t kAfI2c1 = 4U;
constexpr uint32_t kAfrhI2c1 = board::afr_bits(kScl, kAfI2c1) | board::afr_bits(kSda, kAfI2c1);
constexpr uint32_t kOtyperOpenDrain = board::pin_bit(kScl) | board::pin_bit(kSda);
static_assert(kModerAf == 0xA0000U);
static_assert(kAfrhI2c1 == 0x44U);
static_assert(kOtyperOpenDrain == (GPIO_OTYPER_OT8 | GPIO_OTYPER_OT9) &&
              kOtyperOpenDrain == 0x300U);

}  // namespace

extern "C" {

void i2c_init(void) {
  set_bits(RCC->AHB1ENR, board::port_clock(kScl));
  set_bits(RCC->APB1ENR, RCC_APB1ENR_I2C1EN);
  // PB8 = SCL, PB9 = SDA: alternate function 4, open-drain, external pull-ups.
  set_bits(bus_port()->MODER, kModerAf);
  set_bits(bus_port()->AFR[1], kAfrhI2c1);
  set_bits(bus_port()->OTYPER, kOtyperOpenDrain);
  reset_and_configure();
}

bool lcd_write_i2c(char saddr, uint8_t* buffer, uint8_t length) {
  if (!wait_bus_free()) {
    // The bus looks taken: release it and try the transaction once more.
    recover();
    if (!wait_bus_free()) {
      return false;
    }
  }
  if (!write_transaction(saddr, buffer, length)) {
    recover();
    return false;
  }
  return true;
}

}  // extern "C"
