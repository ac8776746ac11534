# Files built into the executable, Brotli-compressed at build time by a small
# host tool. Every file below the folder goes in; CONFIGURE_DEPENDS makes a
# build notice added or removed files, so the table always matches the folder.
if(NOT TARGET velmira_asset_packer)
  add_executable(velmira_asset_packer ${CMAKE_SOURCE_DIR}/cmake/asset_packer.cpp)
  target_link_libraries(velmira_asset_packer PRIVATE PkgConfig::BROTLI)
endif()

# velmira_embed_folder(<output .cpp> <C++ symbol> <folder>)
function(velmira_embed_folder out symbol folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  list(SORT files)
  add_custom_command(OUTPUT "${out}"
    COMMAND velmira_asset_packer "${out}" ${symbol} "${folder}" ${files}
    DEPENDS velmira_asset_packer ${files}
    COMMENT "Packing ${folder} into ${symbol}"
    VERBATIM)
endfunction()
