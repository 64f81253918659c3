# Warnings are errors in the project's own code only; third-party headers come in as SYSTEM.
function(ky_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual -Werror)
  # Fields marked KY_GUARDED_BY are checked where clang builds the code (the fuzz build does).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()
