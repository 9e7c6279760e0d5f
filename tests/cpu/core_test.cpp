// Direct tests of the core where a table row does not fit: reset, the condition field over
// every flag combination, interrupt lines changing between steps.
#include <gtest/gtest.h>

#include "test_machine.h"

namespace ev40::cpu::test {
namespace {

}  // namespace
}  // namespace ev40::cpu::test
