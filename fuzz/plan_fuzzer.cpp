// The plan decoder over arbitrary bytes, their checksum stamped again so
// that the decoder's own checks (and the ledger decoder's, for the two
// ledgers a plan holds) are what the input reaches. A plan it accepts
// encodes back to the same bytes and keeps within its bounds.
#include "base/coding.h"
#include "base/crc32.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "manager/plan.h"

using fuzzing::Bytes;
using fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, data + size);
  if (size >= 16) EncodeFixed32(&input[size - 4], Crc32(input.data(), size - 4));
  tool::Plan plan;
  std::string error;
  if (!tool::DecodePlan(input, &plan, &error)) {
    Require(!error.empty(), "a refusal says why");
    return 0;
  }
  if (plan.legacy) {
    // The first version: read with ledgers of the first version, written
    // again as the current one.
    Require(plan.start.legacy && plan.origin.legacy, "a first-version plan holds first-version ledgers");
    for (const tool::PlanStep& step : plan.steps) Require(!tool::Known(step.mod.patch), "a first-version step has no SHA-256");
    const Bytes current = tool::EncodePlan(plan);
    tool::Plan again;
    Require(tool::DecodePlan(current, &again, &error) && !again.legacy && tool::EncodePlan(again) == current,
            "a first-version plan is written again as the current one");
  } else {
    Require(tool::EncodePlan(plan) == input, "a plan encodes back to its bytes");
  }
  Require(plan.steps.size() <= tool::kMaxPlanSteps, "a plan keeps to its step count");
  for (const tool::PlanStep& step : plan.steps)
    Require(step.mod.name.size() <= 4096 && step.mod.version.size() <= 4096, "a step's texts keep to their bound");
  return 0;
}

tool::PatchId Id(uint8_t b) {
  tool::PatchId id{};
  id.fill(b);
  return id;
}

std::vector<Bytes> FuzzSeeds() {
  tool::Plan restore;
  restore.kind = tool::PlanKind::Restore;
  tool::LedgerEntry e;
  e.id = 2;
  e.state = tool::LedgerState::Installed;
  e.name = "a";
  e.journal = "a.undo";
  e.spans = {{1, 4096, 10240}};
  restore.start.nextId = 3;
  restore.start.entries = {e};
  restore.origin = restore.start;
  restore.steps = {{tool::StepKind::TakeOut, 2, {Id(0x12), false, "a", "1.0", ""}}};
  tool::Plan back = restore;
  back.kind = tool::PlanKind::Reapply;
  back.wayBack = true;
  back.steps = {{tool::StepKind::Forget, 2, {}}, {tool::StepKind::Refit, 2, {Id(1), true, "a", "", ""}},
                {tool::StepKind::Unforget, 2, {}}, {tool::StepKind::ApplyNew, 0, {Id(2), false, "b", "2", ""}}};
  return {tool::EncodePlan(tool::Plan{}), tool::EncodePlan(restore), tool::EncodePlan(back)};
}
