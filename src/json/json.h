// JSON with Qelva's conventions, shared by HTTP answers, request bodies, the store files and
// config.json. One include for the writer (writer.h) and the DOM reader with its record
// decoding (document.h); the piecewise reader is stream_reader.h, string escaping
// escape.h.
#pragma once

#include "json/document.h"  // IWYU pragma: export
#include "json/writer.h"    // IWYU pragma: export
