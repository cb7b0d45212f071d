// SPDX-License-Identifier: MIT
// Plug-ins with a logging category of their own name it "ox.imageformats.plugins." + key, with
// warning as the lowest enabled level: their debug messages stay off unless the host's logging
// rules enable them. The category object is a function-local static made on first use.
//
//     In the format's header:  #include "frame/logging.h"
//                              Q_DECLARE_LOGGING_CATEGORY(LOG_PFMPLUGIN)
//     In one source file:      LUMO_LOGGING_CATEGORY(LOG_PFMPLUGIN, "pfm")
//     Where it logs:           lumoDebug(LOG_PFMPLUGIN) << "header:" << width << height;
//                              lumoWarning(LOG_PFMPLUGIN).nospace() << "no " << name;
//
// lumoDebug and lumoWarning are Qt's qCDebug(category) << ... and qCWarning(category) << ...
// in a form that is standard C++17: Qt declares those macros as (category, ...), and a call with
// nothing after the category relies on a compiler extension (clang's -Wpedantic reports every
// one). Passing the category again selects QMessageLogger::debug(CategoryFunction), which gives
// the same stream with the same category; Qt's enabled test stays in front of it, so nothing
// after the macro is evaluated while the level is off. The printf forms of qCDebug and qCWarning
// (a format string after the category) are standard as they are.
#pragma once

#include <QLoggingCategory>

#define LUMO_LOGGING_CATEGORY(name, key) \
    Q_LOGGING_CATEGORY(name, "ox.imageformats.plugins." key, QtWarningMsg)

#define lumoDebug(category) qCDebug(category, category)
#define lumoWarning(category) qCWarning(category, category)
