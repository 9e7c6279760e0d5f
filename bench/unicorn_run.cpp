// The benchmark image on Unicorn (ARM926 model, ARM state), the reference for speed and result.
#include <unicorn/unicorn.h>

#include <chrono>
#include <memory>

#include "runners.h"

namespace ev40::bench {
namespace {

struct UcCloser {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};
using Engine = std::unique_ptr<uc_engine, UcCloser>;

// Unicorn runs a Thumb BL pair as one 4-byte instruction; our core (like the chip) counts its
// two halves.
void count_instruction(uc_engine* uc, uint64_t, uint32_t size, void* counter) {
  uint32_t cpsr = 0;
  if (size == 4) uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
  *static_cast<uint64_t*>(counter) += (cpsr & 0x20) ? 2 : 1;
}

constexpr int kRegs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                           UC_ARM_REG_R4, UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                           UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12, UC_ARM_REG_R13, UC_ARM_REG_R14, UC_ARM_REG_R15};

RunResult failure(std::string what, uc_err err) {
  RunResult result;
  result.error = what + ": " + uc_strerror(err);
  return result;
}

}  // namespace

RunResult run_unicorn(const Image& image, const RunOptions& options) {
  uc_engine* raw = nullptr;
  if (uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &raw); err != UC_ERR_OK)
    return failure("uc_open", err);
  Engine uc(raw);
  if (uc_err err = uc_ctl_set_cpu_model(uc.get(), UC_CPU_ARM_926); err != UC_ERR_OK)
    return failure("uc_ctl_set_cpu_model", err);
  if (uc_err err = uc_mem_map(uc.get(), kRamBase, kRamSize, UC_PROT_ALL); err != UC_ERR_OK)
    return failure("uc_mem_map", err);
  if (uc_err err = uc_mem_write(uc.get(), image.base, image.bytes.data(), image.bytes.size());
      err != UC_ERR_OK)
    return failure("uc_mem_write", err);

  uint32_t cpsr = kStartCpsr;
  uc_reg_write(uc.get(), UC_ARM_REG_CPSR, &cpsr);
  for (int r = 0; r < 15; ++r) {
    uint32_t value = r == 0 ? options.frames : 0;
    uc_reg_write(uc.get(), kRegs[r], &value);
  }

  uint64_t counted = 0;
  uc_hook hook;
  if (options.count_instructions) {
    if (uc_err err = uc_hook_add(uc.get(), &hook, UC_HOOK_CODE,
                                 reinterpret_cast<void*>(count_instruction), &counted, 1, 0);
        err != UC_ERR_OK)
      return failure("uc_hook_add", err);
  }

  // Note for reading the figures: Unicorn 2.0.1 sends every guest store through its check for
  // translated code on the page written (a slow path with allocations), wherever the store
  // lands, so this store-heavy image costs it far more than its translated code does.

  auto start = std::chrono::steady_clock::now();
  uc_err err = uc_emu_start(uc.get(), image.entry, image.done, 0, options.limit);
  auto end = std::chrono::steady_clock::now();

  RunResult result;
  result.seconds = std::chrono::duration<double>(end - start).count();
  result.instructions = counted;
  for (int r = 0; r < 16; ++r) uc_reg_read(uc.get(), kRegs[r], &result.regs[r]);
  uc_reg_read(uc.get(), UC_ARM_REG_CPSR, &result.cpsr);
  result.finished = err == UC_ERR_OK && result.regs[15] == image.done;
  if (err != UC_ERR_OK)
    result.error = std::string("uc_emu_start: ") + uc_strerror(err);
  else if (!result.finished)
    result.error = "did not reach bench_done within the instruction limit";
  if (options.keep_ram) {
    result.ram.resize(kRamSize);
    uc_mem_read(uc.get(), kRamBase, result.ram.data(), kRamSize);
  }
  return result;
}

}  // namespace ev40::bench
