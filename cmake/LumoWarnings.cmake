# SPDX-License-Identifier: MIT
# The warnings every target is built with, and the stricter set of the code that ships.
#
#   lumo_production_warnings(<target>...)
#       Adds -Wpedantic -Wshadow to a target of production code (the frame, a format's code, a
#       plug-in module, a tool). With LUMO_WERROR a new warning there fails the build. The tests,
#       benchmarks and fuzz drivers keep -Wall -Wextra alone.

add_compile_options(-Wall -Wextra)
if(LUMO_WERROR)
    add_compile_options(-Werror)
endif()

function(lumo_production_warnings)
    foreach(_target IN LISTS ARGN)
        target_compile_options(${_target} PRIVATE -Wpedantic -Wshadow)
    endforeach()
endfunction()
