#include <zorva/platform/GLView.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <zorva/platform/ThreadAnnotations.h>

namespace zorva::platform {

namespace {

std::string eglErrorText(const char* what) {
  char text[96];
  snprintf(text, sizeof text, "%s failed (EGL error 0x%04x)", what, static_cast<unsigned>(eglGetError()));
  return text;
}

bool hasExtension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = strlen(name);
  for (const char* p = list; (p = strstr(p, name)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// EGL displays are process-wide: one eglInitialize per display, shared by
// every view on it. A window system's display is terminated when its last
// view goes, since the host may close the native display afterwards. The
// headless display is kept once initialised: it holds nothing of the host's,
// and initialising the driver anew for each view costs far more than a frame.
class DisplayRegistry {
 public:
  static DisplayRegistry& shared() {
    static DisplayRegistry* registry = new DisplayRegistry();  // never destroyed: views may outlive statics
    return *registry;
  }

  EGLDisplay acquire(uint32_t platform, void* nativeDisplay, std::string* error) {
    const bool keep = platform == 0;
    EGLDisplay display = EGL_NO_DISPLAY;
    if (platform != 0) {
      display = eglGetPlatformDisplay(platform, nativeDisplay, nullptr);
    } else if (hasExtension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
      // Headless: no window system is needed (nor wanted) for a pbuffer.
      display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, nullptr, nullptr);
    }
    if (display == EGL_NO_DISPLAY && platform == 0) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) {
      *error = eglErrorText("eglGetPlatformDisplay");
      return EGL_NO_DISPLAY;
    }
    MutexLock lock(mutex_);
    int& users = users_[display];
    if (users == 0) {
      EGLint major = 0, minor = 0;
      if (!eglInitialize(display, &major, &minor)) {
        *error = eglErrorText("eglInitialize");
        users_.erase(display);
        return EGL_NO_DISPLAY;
      }
    }
    ++users;
    if (keep && users == 1) ++users;  // never reaches 0
    return display;
  }

  void release(EGLDisplay display) {
    MutexLock lock(mutex_);
    auto it = users_.find(display);
    if (it == users_.end()) return;
    if (--it->second == 0) {
      eglTerminate(display);
      users_.erase(it);
    }
  }

 private:
  Mutex mutex_;
  std::map<EGLDisplay, int> users_ ZORVA_GUARDED_BY(mutex_);
};

// Samples the image as RGBA bytes and reorders the channels with a matrix,
// which keeps one program for every 32-bit layout without a GL extension.
// GLSL ES 1.00 runs on ES 2 and ES 3 contexts alike.
constexpr const char* kVertexShader = R"(
attribute vec2 aPosition;
attribute vec2 aTexCoord;
varying vec2 vTexCoord;
void main() {
  vTexCoord = aTexCoord;
  gl_Position = vec4(aPosition, 0.0, 1.0);
}
)";

constexpr const char* kFragmentShader = R"(
precision mediump float;
varying vec2 vTexCoord;
uniform sampler2D uImage;
uniform mat4 uChannels;
void main() {
  gl_FragColor = uChannels * texture2D(uImage, vTexCoord);
}
)";

// 4:2:0 pictures from their planes: Y, Cb and Cr each from a luminance texture
// (NV12: Cb and Cr from one luminance-alpha texture, bound to both chroma
// units), offset and multiplied by the picture's matrix.
constexpr const char* kYCbCrFragmentShader = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vTexCoord;
uniform sampler2D uY;
uniform sampler2D uCb;
uniform sampler2D uCr;
uniform float uInterleaved;
uniform mat3 uMatrix;
uniform vec3 uOffset;
void main() {
  vec4 cb = texture2D(uCb, vTexCoord);
  float cr = mix(texture2D(uCr, vTexCoord).r, cb.a, uInterleaved);
  vec3 ycbcr = vec3(texture2D(uY, vTexCoord).r, cb.r, cr) - uOffset;
  gl_FragColor = vec4(clamp(uMatrix * ycbcr, 0.0, 1.0), 1.0);
}
)";

// The matrix (column-major: the Y, Cb and Cr columns) and the offset that turn
// Y, Cb and Cr samples (0 to 1) into R, G and B, limited range stretched to full.
void ycbcrToRgb(YCbCrColor color, GLfloat matrix[9], GLfloat offset[3]) {
  const bool bt709 = color.matrix == YCbCrMatrix::kBT709;
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1 - kr - kb;
  const double ys = color.fullRange ? 1.0 : 255.0 / 219.0;
  const double cs = color.fullRange ? 1.0 : 255.0 / 224.0;
  const double m[9] = {ys,
                       ys,
                       ys,  // Y
                       0,
                       -cs * 2 * kb * (1 - kb) / kg,
                       cs * 2 * (1 - kb),  // Cb
                       cs * 2 * (1 - kr),
                       -cs * 2 * kr * (1 - kr) / kg,
                       0};  // Cr
  for (int i = 0; i < 9; ++i) matrix[i] = GLfloat(m[i]);
  offset[0] = color.fullRange ? 0.0f : GLfloat(16.0 / 255.0);
  offset[1] = offset[2] = GLfloat(128.0 / 255.0);
}

// For each output channel (R, G, B, A), the channel of the uploaded texel it
// comes from.
bool channelOrder(uint32_t pixelFormat, int order[4]) {
  static constexpr int kBGRA[4] = {2, 1, 0, 3};
  static constexpr int kRGBA[4] = {0, 1, 2, 3};
  static constexpr int kARGB[4] = {1, 2, 3, 0};
  const int* from = nullptr;
  if (pixelFormat == kPixelFormat32BGRA) from = kBGRA;
  if (pixelFormat == kPixelFormat32RGBA) from = kRGBA;
  if (pixelFormat == kPixelFormat32ARGB) from = kARGB;
  if (!from) return false;
  std::copy(from, from + 4, order);
  return true;
}

GLuint compileShader(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  if (!shader) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// The program of the two shaders, or 0 when they do not compile or link.
GLuint linkProgram(const char* vertexSource, const char* fragmentSource) {
  GLuint vertex = compileShader(GL_VERTEX_SHADER, vertexSource);
  GLuint fragment = compileShader(GL_FRAGMENT_SHADER, fragmentSource);
  GLuint linked = (vertex && fragment) ? glCreateProgram() : 0;
  if (linked) {
    glAttachShader(linked, vertex);
    glAttachShader(linked, fragment);
    glLinkProgram(linked);
    GLint ok = GL_FALSE;
    glGetProgramiv(linked, GL_LINK_STATUS, &ok);
    if (!ok) {
      glDeleteProgram(linked);
      linked = 0;
    }
  }
  if (vertex) glDeleteShader(vertex);
  if (fragment) glDeleteShader(fragment);
  return linked;
}

}  // namespace

// Everything here but the atomics and the delegate is owned by the render
// thread.
struct GLView::State {
  bool headless = true;
  int glesMajorVersion = 3;
  std::atomic<int> width{0};
  std::atomic<int> height{0};
  // Whether the context is up (set on the render thread, read anywhere).
  std::atomic<bool> up{false};

  Mutex delegateMutex;
  std::weak_ptr<GLViewDelegate> delegate ZORVA_GUARDED_BY(delegateMutex);

  // Render thread.
  // The host's display and window the context is made with (a headless
  // pbuffer takes the size above).
  uint32_t nativePlatform = 0;
  void* nativeDisplay = nullptr;
  void* nativeWindow = nullptr;
  bool tried = false;   // whether the context was made, or failed
  std::string failure;  // why the context could not be made
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  GLuint program = 0;
  GLint channelsUniform = -1;
  GLint positionAttribute = -1;
  GLint texCoordAttribute = -1;
  GLuint texture = 0;
  GLuint vertexBuffer = 0;
  int textureWidth = 0;
  int textureHeight = 0;
  GLint maxTextureSize = 0;
  std::vector<uint8_t> staging;
  // 4:2:0 pictures: their program and a texture for each plane.
  GLuint ycbcrProgram = 0;
  GLint ycbcrPositionAttribute = -1;
  GLint ycbcrTexCoordAttribute = -1;
  GLint matrixUniform = -1;
  GLint offsetUniform = -1;
  GLint interleavedUniform = -1;
  GLuint planeTextures[3] = {};
  int planeWidth[3] = {};
  int planeHeight[3] = {};
  GLenum planeFormat[3] = {};

  bool create(std::string* error);
  // Makes the context the first time it is needed: true when it is up.
  bool ensureContext();
  void destroy();
  bool makeCurrent();
  void updateSize();
  bool ensureProgram();
  bool upload(const PixelBuffer& image);
  bool ensureYCbCrProgram();
  bool uploadPlane(int index, GLenum format, const PixelBuffer& image);
  bool uploadPlanes(const PixelBuffer& image, bool interleaved);
  void forgetTextureSizes();
  PixelBufferRef read();
};

namespace {

// What make() refuses before it starts the render thread.
bool checkOptions(const GLViewOptions& options, std::string* error) {
  const bool headless = options.nativeWindow == nullptr;
  if (options.glesMajorVersion != 2 && options.glesMajorVersion != 3) {
    *error = "unsupported OpenGL ES version";
    return false;
  }
  if (headless && (options.width <= 0 || options.height <= 0 || options.width > GLView::kMaxDimension ||
                   options.height > GLView::kMaxDimension)) {
    *error = "invalid drawable size";
    return false;
  }
  if (!headless && options.nativePlatform == 0) {
    *error = "a native window needs its EGL platform";
    return false;
  }
  return true;
}

}  // namespace

bool GLView::State::create(std::string* error) {
  display = DisplayRegistry::shared().acquire(headless ? 0 : nativePlatform, nativeDisplay, error);
  if (display == EGL_NO_DISPLAY) return false;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    *error = eglErrorText("eglBindAPI");
    return false;
  }
  // A depth buffer where there is one (frames are cleared with it), else none.
  EGLint count = 0;
  for (EGLint depth : {16, 0}) {
    const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                       headless ? EGL_PBUFFER_BIT : EGL_WINDOW_BIT,
                                       EGL_RENDERABLE_TYPE,
                                       glesMajorVersion == 3 ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_ES2_BIT,
                                       EGL_RED_SIZE,
                                       8,
                                       EGL_GREEN_SIZE,
                                       8,
                                       EGL_BLUE_SIZE,
                                       8,
                                       EGL_ALPHA_SIZE,
                                       8,
                                       EGL_DEPTH_SIZE,
                                       depth,
                                       EGL_NONE};
    if (!eglChooseConfig(display, configAttributes, &config, 1, &count)) {
      *error = eglErrorText("eglChooseConfig");
      return false;
    }
    if (count > 0) break;
  }
  if (count < 1) {
    *error = "no matching EGL config";
    return false;
  }
  const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, glesMajorVersion, EGL_NONE};
  context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
  if (context == EGL_NO_CONTEXT) {
    *error = eglErrorText("eglCreateContext");
    return false;
  }
  if (headless) {
    const EGLint pbufferAttributes[] = {EGL_WIDTH, width.load(), EGL_HEIGHT, height.load(), EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, pbufferAttributes);
  } else {
    surface = eglCreatePlatformWindowSurface(display, config, nativeWindow, nullptr);
  }
  if (surface == EGL_NO_SURFACE) {
    *error = eglErrorText(headless ? "eglCreatePbufferSurface" : "eglCreatePlatformWindowSurface");
    return false;
  }
  if (!eglMakeCurrent(display, surface, surface, context)) {
    *error = eglErrorText("eglMakeCurrent");
    return false;
  }
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
  updateSize();
  return true;
}

bool GLView::State::ensureContext() {
  if (!tried) {
    tried = true;
    if (create(&failure)) {
      up.store(true);
    } else {
      destroy();
      width.store(0);
      height.store(0);
    }
  }
  return context != EGL_NO_CONTEXT;
}

void GLView::State::destroy() {
  if (display == EGL_NO_DISPLAY) return;
  if (context != EGL_NO_CONTEXT && makeCurrent()) {
    glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (program) glDeleteProgram(program);
    if (ycbcrProgram) glDeleteProgram(ycbcrProgram);
    if (texture) glDeleteTextures(1, &texture);
    if (planeTextures[0]) glDeleteTextures(3, planeTextures);
    if (vertexBuffer) glDeleteBuffers(1, &vertexBuffer);
  }
  program = ycbcrProgram = texture = vertexBuffer = 0;
  planeTextures[0] = planeTextures[1] = planeTextures[2] = 0;
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  surface = EGL_NO_SURFACE;
  context = EGL_NO_CONTEXT;
  eglReleaseThread();
  DisplayRegistry::shared().release(display);
  display = EGL_NO_DISPLAY;
}

bool GLView::State::makeCurrent() {
  if (context == EGL_NO_CONTEXT) return false;
  if (eglGetCurrentContext() == context && eglGetCurrentSurface(EGL_DRAW) == surface) return true;
  return eglMakeCurrent(display, surface, surface, context) == EGL_TRUE;
}

void GLView::State::updateSize() {
  EGLint w = 0, h = 0;
  if (eglQuerySurface(display, surface, EGL_WIDTH, &w) && eglQuerySurface(display, surface, EGL_HEIGHT, &h)) {
    width.store(w);
    height.store(h);
  }
}

bool GLView::State::ensureProgram() {
  if (program) return true;
  const GLuint linked = linkProgram(kVertexShader, kFragmentShader);
  if (!linked) return false;
  program = linked;
  positionAttribute = glGetAttribLocation(program, "aPosition");
  texCoordAttribute = glGetAttribLocation(program, "aTexCoord");
  channelsUniform = glGetUniformLocation(program, "uChannels");
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "uImage"), 0);
  glGenTextures(1, &texture);
  if (!vertexBuffer) glGenBuffers(1, &vertexBuffer);
  return positionAttribute >= 0 && texCoordAttribute >= 0 && channelsUniform >= 0 && texture && vertexBuffer;
}

bool GLView::State::ensureYCbCrProgram() {
  if (ycbcrProgram) return true;
  const GLuint linked = linkProgram(kVertexShader, kYCbCrFragmentShader);
  if (!linked) return false;
  ycbcrProgram = linked;
  ycbcrPositionAttribute = glGetAttribLocation(ycbcrProgram, "aPosition");
  ycbcrTexCoordAttribute = glGetAttribLocation(ycbcrProgram, "aTexCoord");
  matrixUniform = glGetUniformLocation(ycbcrProgram, "uMatrix");
  offsetUniform = glGetUniformLocation(ycbcrProgram, "uOffset");
  interleavedUniform = glGetUniformLocation(ycbcrProgram, "uInterleaved");
  glUseProgram(ycbcrProgram);
  glUniform1i(glGetUniformLocation(ycbcrProgram, "uY"), 0);
  glUniform1i(glGetUniformLocation(ycbcrProgram, "uCb"), 1);
  glUniform1i(glGetUniformLocation(ycbcrProgram, "uCr"), 2);
  glGenTextures(3, planeTextures);
  if (!vertexBuffer) glGenBuffers(1, &vertexBuffer);
  return ycbcrPositionAttribute >= 0 && ycbcrTexCoordAttribute >= 0 && matrixUniform >= 0 && offsetUniform >= 0 &&
         interleavedUniform >= 0 && planeTextures[2] && vertexBuffer;
}

// Plane index of the picture into its texture: GL_LUMINANCE (one byte a
// sample) or GL_LUMINANCE_ALPHA (two: NV12's Cb and Cr).
bool GLView::State::uploadPlane(int index, GLenum format, const PixelBuffer& image) {
  const auto plane = static_cast<size_t>(index);
  const int w = static_cast<int>(image.widthOfPlane(plane));
  const int h = static_cast<int>(image.heightOfPlane(plane));
  if (w > maxTextureSize || h > maxTextureSize) return false;
  const size_t sampleBytes = format == GL_LUMINANCE_ALPHA ? 2 : 1;
  const size_t tightRow = static_cast<size_t>(w) * sampleBytes;
  const size_t stride = image.bytesPerRowOfPlane(plane);
  const uint8_t* pixels = image.baseAddressOfPlane(plane);
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(index));
  glBindTexture(GL_TEXTURE_2D, planeTextures[index]);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  bool rowLength = false;
  if (stride != tightRow) {
    if (glesMajorVersion >= 3 && stride % sampleBytes == 0) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / sampleBytes));
      rowLength = true;
    } else {
      // ES 2 has no row length: pack the rows.
      staging.resize(tightRow * static_cast<size_t>(h));
      for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
        memcpy(staging.data() + y * tightRow, pixels + y * stride, tightRow);
      }
      pixels = staging.data();
    }
  }
  if (w != planeWidth[index] || h != planeHeight[index] || format != planeFormat[index]) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, pixels);
  }
  if (rowLength) glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  planeWidth[index] = w;
  planeHeight[index] = h;
  planeFormat[index] = format;
  return true;
}

bool GLView::State::upload(const PixelBuffer& image) {
  const int w = static_cast<int>(image.width());
  const int h = static_cast<int>(image.height());
  if (w > maxTextureSize || h > maxTextureSize) return false;
  const size_t tightRow = image.width() * 4;
  const uint8_t* pixels = image.baseAddress();
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  bool rowLength = false;
  if (image.bytesPerRow() != tightRow) {
    if (glesMajorVersion >= 3 && image.bytesPerRow() % 4 == 0) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(image.bytesPerRow() / 4));
      rowLength = true;
    } else {
      // ES 2 has no row length: pack the rows.
      staging.resize(tightRow * image.height());
      for (size_t y = 0; y < image.height(); ++y) {
        memcpy(staging.data() + y * tightRow, image.baseAddress() + y * image.bytesPerRow(), tightRow);
      }
      pixels = staging.data();
    }
  }
  if (w != textureWidth || h != textureHeight) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  }
  if (rowLength) glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  textureWidth = w;
  textureHeight = h;
  return true;
}

bool GLView::State::uploadPlanes(const PixelBuffer& image, bool interleaved) {
  return uploadPlane(0, GL_LUMINANCE, image) &&
         uploadPlane(1, interleaved ? GL_LUMINANCE_ALPHA : GL_LUMINANCE, image) &&
         (interleaved || uploadPlane(2, GL_LUMINANCE, image));
}

void GLView::State::forgetTextureSizes() {
  textureWidth = textureHeight = 0;
  std::fill(std::begin(planeWidth), std::end(planeWidth), 0);
}

PixelBufferRef GLView::State::read() {
  if (!ensureContext() || !makeCurrent()) return nullptr;
  updateSize();
  const int w = width.load();
  const int h = height.load();
  if (w <= 0 || h <= 0) return nullptr;
  PixelBufferRef out =
      PixelBuffer::allocateForOverwrite(static_cast<size_t>(w), static_cast<size_t>(h), kPixelFormat32BGRA);
  if (!out) return nullptr;
  // GL reads RGBA rows bottom up; the buffer holds BGRA rows top down. The
  // pixels are read straight into the buffer (rows of its stride: tight, or
  // with a row length on ES 3) and then turned round in place; only ES 2 with
  // padded rows goes through a staging copy.
  const size_t row = static_cast<size_t>(w) * 4;
  const size_t stride = out->bytesPerRow();
  uint8_t* const base = out->baseAddress();
  const bool direct = stride == row || glesMajorVersion >= 3;
  std::unique_ptr<uint8_t[]> staging;
  if (!direct) staging = std::make_unique_for_overwrite<uint8_t[]>(row * static_cast<size_t>(h));
  GLint framebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  while (glGetError() != GL_NO_ERROR) {
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  const bool rowLength = direct && stride != row;
  if (rowLength) glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, direct ? base : staging.get());
  const bool ok = glGetError() == GL_NO_ERROR;
  if (rowLength) glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
  if (!ok) return nullptr;
  // One RGBA pixel as BGRA.
  const auto swapRedBlue = [](uint8_t* to, const uint8_t* from) {
    const uint8_t r = from[0], g = from[1], b = from[2], a = from[3];
    to[0] = b;
    to[1] = g;
    to[2] = r;
    to[3] = a;
  };
  const auto rowAt = [&](int y) { return base + static_cast<size_t>(y) * stride; };
  if (staging) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = staging.get() + static_cast<size_t>(h - 1 - y) * row;
      uint8_t* dst = rowAt(y);
      for (size_t x = 0; x < row; x += 4) swapRedBlue(dst + x, src + x);
    }
    return out;
  }
  for (int top = 0, bottom = h - 1; top <= bottom; ++top, --bottom) {
    uint8_t* a = rowAt(top);
    uint8_t* b = rowAt(bottom);
    for (size_t x = 0; x < row; x += 4) {
      uint8_t pixel[4];
      swapRedBlue(pixel, a + x);
      if (a != b) swapRedBlue(a + x, b + x);
      std::memcpy(b + x, pixel, 4);
    }
  }
  return out;
}

GLView::GLView() : state_(std::make_unique<State>()) {}

std::shared_ptr<GLView> GLView::make(const GLViewOptions& options, std::string* error) {
  std::string reason;
  if (!checkOptions(options, &reason)) {
    if (error) *error = reason;
    return nullptr;
  }
  std::shared_ptr<GLView> view(new GLView());
  State* state = view->state_.get();
  state->headless = options.nativeWindow == nullptr;
  state->glesMajorVersion = options.glesMajorVersion;
  if (state->headless) {
    // The pbuffer is made this size; a window's is known once its surface is.
    state->width.store(options.width);
    state->height.store(options.height);
  }
  state->nativePlatform = options.nativePlatform;
  state->nativeDisplay = options.nativeDisplay;
  state->nativeWindow = options.nativeWindow;
  view->queue_ = SerialQueue::make(options.label);
  // A window's context is the render thread's first task: every later one
  // runs with it up, or failed (they then find no context to make current).
  // A headless view's comes up when something first draws or reads.
  if (!state->headless) view->queue_->async([state] { state->ensureContext(); });
  return view;
}

bool GLView::waitForContext(std::string* error) const {
  bool ok = false;
  std::string reason;
  State* s = state_.get();
  queue_->sync([&] {
    ok = s->ensureContext();
    reason = s->failure;
  });
  if (!ok && error) *error = reason;
  return ok;
}

bool GLView::hasContext() const { return state_->up.load(); }

GLView::~GLView() {
  if (!queue_) return;
  State* state = state_.get();
  queue_->sync([state] { state->destroy(); });
}

bool GLView::isHeadless() const { return state_->headless; }
int GLView::glesMajorVersion() const { return state_->glesMajorVersion; }
int GLView::drawableWidth() const { return state_->width.load(); }
int GLView::drawableHeight() const { return state_->height.load(); }
bool GLView::isRenderThread() const { return queue_->isCurrent(); }

bool GLView::setDrawableSize(int width, int height) {
  if (!state_->headless || width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return false;
  }
  bool ok = false;
  State* s = state_.get();
  queue_->sync([&] {
    if (!s->tried) {
      // Not up yet: it is made this size.
      s->width.store(width);
      s->height.store(height);
      ok = true;
      return;
    }
    if (s->context == EGL_NO_CONTEXT) return;
    const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(s->display, s->config, attributes);
    if (surface == EGL_NO_SURFACE) return;
    if (!eglMakeCurrent(s->display, surface, surface, s->context)) {
      eglDestroySurface(s->display, surface);
      return;
    }
    eglDestroySurface(s->display, s->surface);
    s->surface = surface;
    s->updateSize();
    ok = true;
  });
  return ok;
}

bool GLView::display(const std::function<void(GLView& view)>& draw) {
  bool ok = false;
  State* s = state_.get();
  queue_->sync([&] {
    if (!s->ensureContext() || !s->makeCurrent()) return;
    if (!s->headless) s->updateSize();  // a window may have been resized
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, s->width.load(), s->height.load());
    if (draw) draw(*this);
    ok = s->headless || eglSwapBuffers(s->display, s->surface) == EGL_TRUE;
  });
  return ok;
}

bool GLView::display() {
  std::shared_ptr<GLViewDelegate> delegate;
  {
    MutexLock lock(state_->delegateMutex);
    delegate = state_->delegate.lock();
  }
  if (!delegate) return false;
  return display([&delegate](GLView& view) {
    delegate->drawInRect(view, GLRect{0, 0, double(view.drawableWidth()), double(view.drawableHeight())});
  });
}

void GLView::setDelegate(std::weak_ptr<GLViewDelegate> delegate) {
  MutexLock lock(state_->delegateMutex);
  state_->delegate = std::move(delegate);
}

PixelBufferRef GLView::readPixels() {
  PixelBufferRef out;
  State* s = state_.get();
  queue_->sync([&] { out = s->read(); });
  return out;
}

bool GLView::drawImage(const PixelBuffer& image, const GLRect& inRect, const GLRect& fromRect) {
  return drawImage(image, inRect, fromRect, 0, false);
}

bool GLView::drawImage(const PixelBuffer& image, const GLRect& inRect, const GLRect& fromRect,
                       int quarterTurnsCounterClockwise, bool mirrored) {
  State* s = state_.get();
  if (!isRenderThread() || !s->makeCurrent()) return false;
  const bool planar = image.isPlanar();
  int order[4];
  if (!planar && !channelOrder(image.pixelFormat(), order)) return false;
  if (!(inRect.width > 0 && inRect.height > 0 && fromRect.width > 0 && fromRect.height > 0)) return false;
  const int w = s->width.load();
  const int h = s->height.load();
  if (w <= 0 || h <= 0) return false;
  if (planar ? !s->ensureYCbCrProgram() : !s->ensureProgram()) return false;
  const bool interleaved = image.pixelFormat() == kPixelFormatNV12;
  // The upload's errors are told apart from those of earlier calls (a layer's
  // own GL): a failed one leaves the textures to be specified anew next time.
  while (glGetError() != GL_NO_ERROR) {
  }
  const bool uploaded = planar ? s->uploadPlanes(image, interleaved) : s->upload(image);
  glActiveTexture(GL_TEXTURE0);
  if (!uploaded || glGetError() != GL_NO_ERROR) {
    s->forgetTextureSizes();
    return false;
  }

  // Drawable pixels to clip space.
  const float left = float(inRect.x / w * 2 - 1);
  const float right = float((inRect.x + inRect.width) / w * 2 - 1);
  const float bottom = float(inRect.y / h * 2 - 1);
  const float top = float((inRect.y + inRect.height) / h * 2 - 1);
  // Image pixels (origin bottom left) to texture coordinates, whose t runs
  // from the first uploaded row, the image's top.
  const double iw = double(image.width());
  const double ih = double(image.height());
  const float s0 = float(fromRect.x / iw);
  const float s1 = float((fromRect.x + fromRect.width) / iw);
  const float tTop = float((ih - (fromRect.y + fromRect.height)) / ih);
  const float tBottom = float((ih - fromRect.y) / ih);
  // Each corner of inRect, (u, v) across from the left and down from the top,
  // shows the point (cx, cy) of fromRect that the turn and mirror bring there.
  const int turns = ((quarterTurnsCounterClockwise % 4) + 4) % 4;
  auto texel = [&](float u, float v, GLfloat* out) {
    if (mirrored) u = 1 - u;
    float cx = u, cy = v;
    if (turns == 1) cx = 1 - v, cy = u;
    if (turns == 2) cx = 1 - u, cy = 1 - v;
    if (turns == 3) cx = v, cy = 1 - u;
    out[0] = s0 + cx * (s1 - s0);
    out[1] = tTop + cy * (tBottom - tTop);
  };
  GLfloat vertices[] = {
      left,  bottom, 0, 0,  //
      right, bottom, 0, 0,  //
      left,  top,    0, 0,  //
      right, top,    0, 0,  //
  };
  texel(0, 1, vertices + 2);
  texel(1, 1, vertices + 6);
  texel(0, 0, vertices + 10);
  texel(1, 0, vertices + 14);
  if (s->glesMajorVersion >= 3) glBindVertexArray(0);
  GLint positionAttribute = s->positionAttribute;
  GLint texCoordAttribute = s->texCoordAttribute;
  if (planar) {
    GLfloat matrix[9], offset[3];
    ycbcrToRgb(image.ycbcrColor(), matrix, offset);
    glUseProgram(s->ycbcrProgram);
    glUniformMatrix3fv(s->matrixUniform, 1, GL_FALSE, matrix);
    glUniform3fv(s->offsetUniform, 1, offset);
    glUniform1f(s->interleavedUniform, interleaved ? 1.0f : 0.0f);
    for (int unit = 0; unit < 3; ++unit) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
      glBindTexture(GL_TEXTURE_2D, s->planeTextures[interleaved && unit == 2 ? 1 : unit]);
    }
    glActiveTexture(GL_TEXTURE0);
    positionAttribute = s->ycbcrPositionAttribute;
    texCoordAttribute = s->ycbcrTexCoordAttribute;
  } else {
    GLfloat channels[16] = {};
    for (int out = 0; out < 4; ++out) channels[order[out] * 4 + out] = 1.0f;  // column-major
    glUseProgram(s->program);
    glUniformMatrix4fv(s->channelsUniform, 1, GL_FALSE, channels);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s->texture);
  }
  glBindBuffer(GL_ARRAY_BUFFER, s->vertexBuffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STREAM_DRAW);
  const auto position = static_cast<GLuint>(positionAttribute);
  const auto texCoord = static_cast<GLuint>(texCoordAttribute);
  glEnableVertexAttribArray(position);
  glEnableVertexAttribArray(texCoord);
  glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
  glVertexAttribPointer(texCoord, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                        reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisableVertexAttribArray(position);
  glDisableVertexAttribArray(texCoord);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return glGetError() == GL_NO_ERROR;
}

}  // namespace zorva::platform
