// The decode cache: the pages of entries of the direct memory that ran code, one entry for each
// ARM word or Thumb halfword, made when the run loop or a chain first enters the page
// (code_entry, enter_code_page) and forgotten when their bytes are written (forget_code,
// invalidate_code) or the map or the log changes (drop_code_pages). An entry is decoded, its
// chain chosen and a test fused with the B<cond> after it, when first met (prepare_entry,
// decode and fuse_pair, in chains.cpp with the tables they choose from).
#include "cpu/arm7tdmi.h"

#include <memory>

namespace ev40::cpu {

template <bool Thumb>
Arm7tdmi::DecodedOp* Arm7tdmi::enter_code_page(uint32_t address) {
  constexpr uint32_t kPage = FastRegion::kFastPageSize;
  uint32_t& page = pages_[address / kPage];
  const FastRegion* r = region_at(address);
  entry_page_ = kNoPage;
  if (!r) return bus_entry_;
  if (!(page >> kPageCodeShift)) {
    code_pages_.emplace_back();
    page |= static_cast<uint32_t>(code_pages_.size()) << kPageCodeShift;
  }
  CodePage& code = code_pages_[(page >> kPageCodeShift) - 1];
  std::unique_ptr<DecodedOp[]>& entries = Thumb ? code.thumb : code.arm;
  const uint32_t count = kPage / (Thumb ? 2 : 4);
  if (!entries) {
    entries = std::make_unique<DecodedOp[]>(count + 1);
    const uint32_t base = address & ~(kPage - 1);
    for (uint32_t i = 0; i <= count; ++i) entries[i].address = base + i * (Thumb ? 2 : 4);
    entries[count].pass = kPageEnd;  // never decoded: the loop's step out of the page
  }
  entry_page_ = page_key(address / kPage, Thumb);
  entry_page_entries_ = entries.get();
  entry_page_host_ = r->host + ((address & ~(kPage - 1)) - r->base);
  return entries.get() + (address % kPage) / (Thumb ? 2 : 4);
}

void Arm7tdmi::forget_code(uint32_t slot, uint32_t offset, uint32_t size) {
  CodePage& code = code_pages_[slot - 1];
  const uint32_t end = offset + size;
  // A test fused with the B<cond> after it (fuse_pair) goes with that branch: the instruction
  // before the first is forgotten too, unless it is such a branch itself (which the test
  // before it still runs, and which depends on nothing after it).
  if (code.arm) {
    const uint32_t first = offset / 4;
    if (first > 0 && code.arm[first - 1].chain != near_conditional_branch<false>(false) &&
        code.arm[first - 1].chain != near_conditional_branch<false>(true))
      code.arm[first - 1].forget();
    for (uint32_t a = offset & ~3u; a < end; a += 4) code.arm[a / 4].forget();  // no pass bit
  }
  if (code.thumb) {
    const uint32_t first = offset / 2;
    if (first > 0 && code.thumb[first - 1].chain != near_conditional_branch<true>(false) &&
        code.thumb[first - 1].chain != near_conditional_branch<true>(true))
      code.thumb[first - 1].forget();
    for (uint32_t a = offset & ~1u; a < end; a += 2) code.thumb[a / 2].forget();
  }
}

void Arm7tdmi::invalidate_code(uint32_t address, uint32_t size) {
  constexpr uint64_t kPage = FastRegion::kFastPageSize;
  const uint64_t end = std::min<uint64_t>(uint64_t{address} + size, uint64_t{1} << 32);
  for (uint64_t at = address; at < end;) {
    const uint64_t page_end = (at / kPage + 1) * kPage;
    const uint64_t stop = std::min(end, page_end);
    if (const uint32_t slot = pages_[at / kPage] >> kPageCodeShift)
      forget_code(slot, static_cast<uint32_t>(at % kPage), static_cast<uint32_t>(stop - at));
    at = stop;
  }
}

void Arm7tdmi::set_instruction_log(InstructionLog* log) {
  log_ = log;
  // The chains that add the log's records, or those that do not: the code is decoded again; and
  // again whenever the log is set, as the runs its owner wants begun (begins_run) may change.
  if (chains_logged_ != (log != nullptr) || log) {
    chains_logged_ = log != nullptr;
    drop_code_pages();
  }
  update_breakpoint_filter();  // a run under way takes the loop that keeps it
}

void Arm7tdmi::drop_code_pages() {
  // A run under way still holds an entry of its page: the pages are kept until the next run
  // starts, and the loop looks again at the PC's entry before the next instruction (limit_).
  // Outside a run (a state restored, a log set from the host) none is held: they go now, not
  // kept until whenever the next run begins.
  for (CodePage& page : code_pages_) dropped_code_pages_.push_back(std::move(page));
  code_pages_.clear();
  if (!running_) dropped_code_pages_.clear();
  ++code_epoch_;
  entry_page_ = kNoPage;
  limit_ = 0;
}


// What code_entry calls, in the run loop and the chains.
template Arm7tdmi::DecodedOp* Arm7tdmi::enter_code_page<false>(uint32_t);
template Arm7tdmi::DecodedOp* Arm7tdmi::enter_code_page<true>(uint32_t);

}  // namespace ev40::cpu
