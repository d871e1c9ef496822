// Documents made from a stored scan, in one include: the Markdown data dictionary
// (markdown.h), the interactive HTML page (html_page.h) and the per-table texts they share
// (table_meta.h) and relations (relations.h).
#pragma once

#include "doc/html_page.h"   // IWYU pragma: export
#include "doc/markdown.h"    // IWYU pragma: export
#include "doc/relations.h"   // IWYU pragma: export
#include "doc/table_meta.h"  // IWYU pragma: export
