# Fails when a file of the core (src/service, src/wire, src/commands, src/inspect,
# src/cpu, src/tools under ROOT) includes an OS header or anything of the Linux layer: only
# src/daemon and src/platform/linux may name the OS. Fails too when the service names a
# command folder or a command folder names another: the table in src/commands alone
# knows them all.
#   cmake -DROOT=<source tree> -P check_core_includes.cmake
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
set(os_include "^[ \t]*#[ \t]*include[ \t]*(<(sys/|unistd\\.h|fcntl\\.h|poll\\.h|signal\\.h|pthread\\.h|syslog\\.h|dirent\\.h|sched\\.h|linux/)|\"platform/linux/)")

set(command_folders commands inspect cpu tools)

set(found "")
set(crossed "")
foreach(folder service wire ${command_folders})
  set(others ${command_folders})
  list(REMOVE_ITEM others ${folder} commands)
  if(folder STREQUAL "service")
    set(others ${command_folders})
  endif()
  list(JOIN others "|" others)
  set(crossing "^[ \t]*#[ \t]*include[ \t]*\"(${others})/")
  file(GLOB_RECURSE files "${ROOT}/src/${folder}/*")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines)
    file(RELATIVE_PATH relative "${ROOT}" "${file}")
    foreach(line IN LISTS lines)
      if(line MATCHES "${os_include}")
        string(APPEND found "  ${relative}: ${line}\n")
      endif()
      if(NOT folder STREQUAL "commands" AND line MATCHES "${crossing}")
        string(APPEND crossed "  ${relative}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found OR crossed)
  message(FATAL_ERROR "The core includes OS headers or the Linux layer:\n${found}"
                      "Folders that name a command folder:\n${crossed}")
endif()
message(STATUS "The core names no OS header")
