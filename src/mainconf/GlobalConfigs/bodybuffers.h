// The request-body buffers of nginx, which live outside both trees.
#pragma once

namespace GlobalConfigs {

// Makes "/home/nginx/client_body_temp_path" and gives it and /home/nginx
// to www-data (mode 0755), the same for both modes of the main build, never
// through a link planted on the way.
void PrepareBodyBuffers();

}  // namespace GlobalConfigs
