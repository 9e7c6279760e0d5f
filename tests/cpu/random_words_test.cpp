#include <gtest/gtest.h>
TEST(RandomWords, Placeholder) {}
