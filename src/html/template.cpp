/*
 * Turns template source into a program once, then runs it with bindings as often as asked. Files
 * and strings pass the same size limit and meet in parseOwned, which parses, works out the
 * escaping and builds the program, in that order. The first step to fail ends the load with its
 * error. A Template holds the result behind one pointer, which execute hands to runProgram.
 */
#include "html/template.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "html/ast.h"
#include "html/escaper.h"
#include "html/executor.h"
#include "html/parser.h"

namespace html {
namespace {

// A template is read whole at every request; this bounds the memory one
// costs and keeps every offset within 32 bits.
constexpr std::size_t kMaxTemplateBytes = 4u << 20;

// Sole owner of a descriptor: copying is deleted because two owners would close the same number
// twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes the error number by value, so errno is read before the caller's descriptor is closed,
// which could change it.
Error systemError(const std::string& path, int error) {
  return Error{path + ": cannot read: " + std::generic_category().message(error)};
}

Error tooLarge(const std::string& name) {
  return Error{name + ": larger than the " + std::to_string(kMaxTemplateBytes) +
               "-byte limit for a template"};
}

}  // namespace

Value Value::text(std::string_view s) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = s;
  return v;
}

Value Value::integer(std::int64_t n) {
  Value v;
  v.kind_ = Kind::kInteger;
  v.integer_ = n;
  return v;
}

Value Value::list(const List& l) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = &l;
  return v;
}

Value Value::record(const Record& r) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.record_ = &r;
  return v;
}

Error errorAt(const TemplateData& t, std::uint32_t line, std::string_view message) {
  return Error{t.name + ":" + std::to_string(line) + ": " + std::string(message)};
}

// Lives on the heap, so moving a Template moves only a pointer and whatever refers into the source
// stays valid.
struct Template::Impl {
  TemplateData data;
};

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

Result<Template> Template::parseFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return systemError(path, errno);
  }
  std::string source;
  char chunk[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError(path, errno);
    }
    // Reached by an empty file, or one that is an exact multiple of the chunk size.
    if (n == 0) {
      break;
    }
    // Checked before appending: 256 full chunks make exactly 4194304 bytes and pass, one byte more
    // is refused.
    if (source.size() + static_cast<std::size_t>(n) > kMaxTemplateBytes) {
      return tooLarge(path);
    }
    source.append(chunk, static_cast<std::size_t>(n));
    // A template is a regular file, whose read comes back short only at its
    // end: no second read just to be told so.
    if (static_cast<std::size_t>(n) < sizeof chunk) {
      break;
    }
  }
  return parseOwned(std::move(source), path);
}

Result<Template> Template::parse(std::string_view source, std::string name) {
  if (source.size() > kMaxTemplateBytes) {
    return tooLarge(name);
  }
  return parseOwned(std::string(source), std::move(name));
}

Result<Template> Template::parseOwned(std::string source, std::string name) {
  auto impl = std::make_unique<Impl>();
  TemplateData& t = impl->data;
  t.name = std::move(name);
  // The source must be in its final place before parsing, since the program built from it refers
  // to it.
  t.source = std::move(source);
  if (Status s = parseTemplate(t); !s.ok()) {
    return s.error();
  }
  if (Status s = escapeTemplate(t); !s.ok()) {
    return s.error();
  }
  buildProgram(t);
  // The program refers to the source and the expressions, not to the tree.
  t.root.clear();
  // clear alone would keep the tree's storage allocated for as long as the template lives.
  t.root.shrink_to_fit();
  return Template(std::move(impl));
}

Status Template::execute(const Bindings& bindings, Sink& sink) {
  // A move leaves impl_ null.
  if (!impl_) {
    return Error{"execute: the template was moved away"};
  }
  return runProgram(impl_->data, bindings, sink);
}

}  // namespace html
