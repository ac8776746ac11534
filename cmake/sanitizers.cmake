# Sanitizer flags go on our own targets only (velmira_target), so the prebuilt
# dependencies stay as they are and the instrumented build stays quick.
set(VELMIRA_SAN_COMPILE "")
set(VELMIRA_SAN_LINK "")
if(VELMIRA_SANITIZE STREQUAL "address")
  set(VELMIRA_SAN_COMPILE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  set(VELMIRA_SAN_LINK -fsanitize=address,undefined)
elseif(VELMIRA_SANITIZE STREQUAL "thread")
  set(VELMIRA_SAN_COMPILE -fsanitize=thread -fno-omit-frame-pointer)
  set(VELMIRA_SAN_LINK -fsanitize=thread)
elseif(NOT VELMIRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMIRA_SANITIZE must be empty, 'address' or 'thread'")
endif()
# An instrumented Debug build still optimises a little, as both sanitizers
# advise: unoptimised instrumented code ran the suite several times slower (an
# every-code-point tokenizer sweep took 4x as long). Optimised build types
# (the fuzz build) keep their own level.
if(NOT VELMIRA_SANITIZE STREQUAL "")
  list(PREPEND VELMIRA_SAN_COMPILE $<$<CONFIG:Debug>:-O1>)
endif()

# velmira_target(<target>): warnings and sanitizer flags for one of our targets.
function(velmira_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter ${VELMIRA_SAN_COMPILE})
  target_link_options(${target} PUBLIC ${VELMIRA_SAN_LINK})
endfunction()
