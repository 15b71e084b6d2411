#pragma once

namespace ferncove {

// With TZ unset the C library looks at /etc/localtime again at every local time conversion, and
// libzip converts the time of every entry of an archive it opens: one stat per entry. Naming the
// system's zone in TZ makes it read the zone once. The name is the one /etc/localtime links to
// ("Europe/Berlin"), which the web view's own time code reads alike; when TZ is set already, or
// /etc/localtime is no link into the zone folder, nothing changes. Call at process start, before
// any thread exists (it writes the environment).
void pin_time_zone();

}  // namespace ferncove
