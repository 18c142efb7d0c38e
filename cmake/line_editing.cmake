# Line editing and history at the chat prompt through libedit (Debian: libedit-dev). Windows
# consoles edit lines themselves; without libedit the prompt uses the terminal's line mode.
if(NOT WIN32)
  find_path(QUELMAR_LIBEDIT_INCLUDE histedit.h)
  find_library(QUELMAR_LIBEDIT_LIBRARY edit)
  if(QUELMAR_LIBEDIT_INCLUDE AND QUELMAR_LIBEDIT_LIBRARY)
    target_include_directories(quelmar_core SYSTEM PRIVATE "${QUELMAR_LIBEDIT_INCLUDE}")
    target_link_libraries(quelmar_core PUBLIC "${QUELMAR_LIBEDIT_LIBRARY}")
    target_compile_definitions(quelmar_core PRIVATE QUELMAR_HAVE_LIBEDIT=1)
  else()
    message(STATUS "libedit not found: the chat prompt is built without line editing")
  endif()
endif()
