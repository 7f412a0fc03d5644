// A temporary directory for one test, made with mkdtemp and removed with everything in it when
// the object goes away. Tests never use fixed names or ports, so ctest -j can run them together.
#ifndef QM_TESTS_SCRATCHDIR_H
#define QM_TESTS_SCRATCHDIR_H

#include <string>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory and answers its full path.
  std::string write(const std::string& name, const std::string& contents) const;
  // The whole contents of a file, empty when it cannot be read.
  static std::string read(const std::string& path);

 private:
  std::string path_;
};

#endif
