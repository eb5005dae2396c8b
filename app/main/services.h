// The UI core services the shell and the roots use, included when their area
// is part of the build.
#pragma once

#if __has_include("app/core/virtual_source.h")
#include "app/core/virtual_source.h"
#define QVR_HAVE_VIRTUAL_SOURCE 1
#else
#define QVR_HAVE_VIRTUAL_SOURCE 0
#endif

#if __has_include("app/core/saved_routes.h")
#include "app/core/saved_routes.h"
#define QVR_HAVE_SAVED_ROUTES 1
#else
#define QVR_HAVE_SAVED_ROUTES 0
#endif

#if __has_include("app/core/desktop_services.h")
#include "app/core/desktop_services.h"
#define QVR_HAVE_DESKTOP_SERVICES 1
#else
#define QVR_HAVE_DESKTOP_SERVICES 0
#endif
