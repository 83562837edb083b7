// Precompiled header of this package: the shared heavy headers plus Boost.Asio and Beast.
// Used only by this package's own .cc files.
#pragma once
#include "cmake/pch.h"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
