# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# CMake 3.25's -dbgsym packages list their files in md5sums under the build
# machine's paths and have no doc folder: rebuild each the way dh_strip makes
# them, with md5sums right, debug files not executable, and
# /usr/share/doc/PACKAGE-dbgsym a link to the doc folder of the package that
# it depends on, which holds the copyright.
find_program(DPKG_DEB dpkg-deb REQUIRED)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_QUIET)
    if(failed)
        message(FATAL_ERROR "${ARGN}: ${failed}")
    endif()
endfunction()

foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT ddeb MATCHES "/([^/]+)-dbgsym_[^/_]+_[^/_]+\\.ddeb$")
        continue()
    endif()
    set(package ${CMAKE_MATCH_1})
    cmake_path(GET ddeb PARENT_PATH root)
    set(root ${root}/_dbgsym/${package})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    run(${DPKG_DEB} --raw-extract ${ddeb} ${root})

    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
    list(SORT files)
    set(md5sums "")
    foreach(path IN LISTS files)
        file(CHMOD ${root}/${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file(MD5 ${root}/${path} sum)
        string(APPEND md5sums "${sum}  ${path}\n")
    endforeach()
    file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")

    file(MAKE_DIRECTORY ${root}/usr/share/doc)
    file(CREATE_LINK ${package} ${root}/usr/share/doc/${package}-dbgsym SYMBOLIC)
    # Folders rwxr-xr-x whatever the umask they were made with.
    file(GLOB_RECURSE folders LIST_DIRECTORIES true ${root}/usr/*)
    foreach(folder IN ITEMS ${root} ${root}/usr LISTS folders)
        if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
            file(CHMOD ${folder}
                PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        endif()
    endforeach()

    run(${DPKG_DEB} --root-owner-group --build ${root} ${ddeb})
    file(REMOVE_RECURSE ${root})
endforeach()
