// Placeholder replaced by the cross-process tests.
#include <gtest/gtest.h>
