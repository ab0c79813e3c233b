# cpack includes this for each generator it runs, after CPackConfig.cmake.
list(FIND CPACK_COMPONENTS_ALL mpi mpi_index)
if(CPACK_GENERATOR STREQUAL "DEB" AND mpi_index EQUAL -1)
  message(STATUS "dustr-mpi's .deb not made: dustr-mpi is not built, MPI not found "
                 "(Debian: libopenmpi-dev)")
endif()
