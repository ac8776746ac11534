# Inference sessions, the model cache, Marian decoding, routing and the
# dispatcher of translation jobs.
add_library(velmira_translate STATIC
  ${CMAKE_CURRENT_LIST_DIR}/background_downloads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manual_translate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/marian.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onnx_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onnx_tensors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ort_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_cleanup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_files.cpp)
velmira_target(velmira_translate)
target_include_directories(velmira_translate PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmira_translate
  PUBLIC velmira_languages velmira_models velmira_tokenizer velmira_core onnxruntime
         nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

