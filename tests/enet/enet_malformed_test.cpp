#include <gtest/gtest.h>
TEST(EnetMalformed, Placeholder) {}
