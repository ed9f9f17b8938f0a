# The build policy of every target of ours, declared once: warnings as errors through the
# interface target kestrix_build_policy, and the sanitizers of a KESTRIX_SANITIZE build.
# Include it before GoogleTest is added; once GoogleTest is in, kestrix_apply_build_policy() links
# the target into every target the tree defines from then on, so GoogleTest keeps its own warnings.
option(KESTRIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal" OFF)

add_library(kestrix_build_policy INTERFACE)
target_compile_options(kestrix_build_policy INTERFACE -Wall -Wextra -Werror)

macro(kestrix_apply_build_policy)
  link_libraries(kestrix_build_policy)
endmacro()

if(KESTRIX_SANITIZE)
  # Every object of a sanitized program is built alike, GoogleTest's too: applied to the whole
  # tree, not through the interface target.
  set(kestrix_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${kestrix_sanitizers})
  add_link_options(${kestrix_sanitizers})
endif()
