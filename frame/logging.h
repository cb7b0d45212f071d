// SPDX-License-Identifier: MIT
// Plug-ins with a logging category of their own name it "ox.imageformats.plugins." + key, with
// warning as the lowest enabled level: their debug messages stay off unless the host's logging
// rules enable them. The category object is a function-local static made on first use.
//
//     In the format's header:  Q_DECLARE_LOGGING_CATEGORY(LOG_PFMPLUGIN)
//     In one source file:      LUMO_LOGGING_CATEGORY(LOG_PFMPLUGIN, "pfm")
#pragma once

#include <QLoggingCategory>

#define LUMO_LOGGING_CATEGORY(name, key) \
    Q_LOGGING_CATEGORY(name, "ox.imageformats.plugins." key, QtWarningMsg)
