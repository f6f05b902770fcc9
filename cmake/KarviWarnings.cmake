# Warnings for the project's own targets; third-party code is never built with them.
function(karvi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(KARVI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
