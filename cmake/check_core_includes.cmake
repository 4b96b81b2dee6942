# Fails when a file of the core (src/service, src/wire, src/policy, src/accounting,
# src/audit, src/commands, src/inspect, src/cpu, src/io, src/tools under ROOT) includes an OS
# header or anything of the Linux layer: only src/daemon and src/platform/linux may
# name the OS. Fails too when the service, the wire, admission or the accounting names
# a command folder, or a command folder names another: the table in src/commands alone
# knows them all. Fails when the programs beside the daemon (the client library
# src/client, the transport src/transport, privhelperctl src/ctl, privhelper-power
# src/power) include the Linux layer, which is the daemon's alone, and when the base
# floor (src/base) includes anything of this project but itself and the public headers.
#   cmake -DROOT=<source tree> -P check_core_includes.cmake
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
set(linux_layer "\"platform/linux/")
set(os_include "^[ \t]*#[ \t]*include[ \t]*(<(sys/|unistd\\.h|fcntl\\.h|poll\\.h|signal\\.h|pthread\\.h|syslog\\.h|dirent\\.h|sched\\.h|linux/)|${linux_layer})")

set(command_folders commands inspect cpu io tools)

set(found "")
set(crossed "")
foreach(folder service wire policy accounting audit ${command_folders})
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

# The client library, the transport, privhelperctl and privhelper-power: OS headers
# are theirs to use, the daemon's Linux layer is not.
set(daemons_only "")
foreach(folder client transport ctl power)
  file(GLOB_RECURSE files "${ROOT}/src/${folder}/*")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines)
    file(RELATIVE_PATH relative "${ROOT}" "${file}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*${linux_layer}")
        string(APPEND daemons_only "  ${relative}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# The base floor names only itself.
set(climbs "")
file(GLOB_RECURSE files "${ROOT}/src/base/*")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines)
  file(RELATIVE_PATH relative "${ROOT}" "${file}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"" AND NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"base/")
      string(APPEND climbs "  ${relative}: ${line}\n")
    endif()
  endforeach()
endforeach()

if(found OR crossed OR daemons_only OR climbs)
  message(FATAL_ERROR "The core includes OS headers or the Linux layer:\n${found}"
                      "Folders that name a command folder:\n${crossed}"
                      "Programs beside the daemon that include its Linux layer:\n${daemons_only}"
                      "The base floor includes a floor above it:\n${climbs}")
endif()
message(STATUS "The core names no OS header; only the daemon names its Linux layer; the base floor names only itself")
