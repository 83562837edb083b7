// The precompiled header of test binaries: the shared heavy headers plus GoogleTest and GoogleMock,
// which every test includes and which cost more to parse than most tests' own code.
#pragma once
#include "cmake/pch.h"
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
