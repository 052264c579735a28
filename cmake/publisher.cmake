# The release publisher, quillmoth-publish: the same sources for Linux (a studio's CI) and Windows,
# on whichever platform layer the build has. Included by both builds after their platform layer.

# publisher: the release publisher's rules, pure (what it accepts, the bytes it writes, its command
# line, its history and keep rules, prune's plan, the recommended cache headers); the program adds
# the site's I/O, the gzip coding (qm_platform's), the deploy through rclone and the live check over
# HTTP on top.
add_library(qm_publisher STATIC
  publisher/command_line.cpp
  publisher/export_rules.cpp
  publisher/history.cpp
  publisher/prune_plan.cpp
  publisher/serving_rules.cpp
  publisher/site_layout.cpp
  publisher/update_cost.cpp)
target_link_libraries(qm_publisher PUBLIC qm_core PRIVATE qm_warnings)

add_executable(quillmoth-publish
  publisher/deploy.cpp
  publisher/keygen.cpp
  publisher/main.cpp
  publisher/objects.cpp
  publisher/promote.cpp
  publisher/prune.cpp
  publisher/release.cpp
  publisher/resign.cpp
  publisher/signer.cpp
  publisher/site.cpp
  publisher/verify.cpp)
target_link_libraries(quillmoth-publish PRIVATE qm_publisher qm_platform qm_warnings)
if(WIN32)
  target_link_options(quillmoth-publish PRIVATE ${static_link})
endif()

