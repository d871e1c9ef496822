// The HTTP layer, for endpoint code: the router, the answer helpers, request parameters,
// the cross-site guard, the access token and the server.
#pragma once

#include "http/access.h"
#include "http/answers.h"
#include "http/cross_site.h"
#include "http/params.h"
#include "http/router.h"
#include "http/server.h"
