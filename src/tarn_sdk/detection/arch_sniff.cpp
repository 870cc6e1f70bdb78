// tarn_sdk.detection.arch_sniff: names of model architectures, and telling a
// model's architecture from its configuration or its file name.
//
// Pure text work: no file is read.  The architecture table is read afresh
// at every call, so a value changed or added at run time counts at once.
#include "tarn/core.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

using tarn::log;

// ModelArchitecture is looked up in the module globals on every call, so replacing the class or
// its attributes affects the next lookup.
py::object table(Ctx& c) { return c.g(ID("ModelArchitecture")); }

py::object member(Ctx& c, py::handle name) { return tarn::getattr(table(c), name); }

// The arguments are in the reverse order of contains: needle in haystack. That is a substring test
// on text and a membership test on a list.
bool occurs(py::handle needle, py::handle haystack) { return tarn::contains(haystack, needle); }

bool is_private(py::handle name) {
    // The fast path for exact str checks the first character; an empty name is not private. Any
    // other type goes through its own startswith.
    if (PyUnicode_CheckExact(name.ptr()))
        return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
    return tarn::truth(tarn::call_method(name, ID("startswith"), {ID("_")}));
}

// The values, read by name, of every public attribute that dir() lists for
// the table: [getattr(table, a) for a in dir(table) if not a.startswith("_")]
py::object valid_architectures(Ctx& c) {
    py::object cls = table(c);
    // dir() also lists inherited names, and every one of those begins with "_", so only the
    // architecture attributes remain, in dir's sorted order of names.
    py::object names = tarn::call(c.builtin(ID("dir")), {cls});
    py::list values;
    py::object it = tarn::iter(names);
    while (py::object name = tarn::next(it)) {
        if (is_private(name)) continue;
        tarn::append(values, tarn::call(c.builtin(ID("getattr")), {cls, name}));
    }
    return std::move(values);
}

py::object lowered(py::handle model_name) { return tarn::call_method(model_name, ID("lower")); }

py::object detect_model_architecture(Ctx& c, py::handle model_name, py::handle base_model) {
    // Only the model name is lower-cased; base_model is compared as it is given.
    py::object name = lowered(model_name);

    // The hint wins only when it is true, is not "other" and is one of the table's values. For
    // base_model "yolox_s" and model name "my_yolox", "yolox_s" does not occur in "my_yolox", so a
    // warning is logged and "yolox_s" is still returned.
    if (tarn::truth(base_model) && !tarn::eq(base_model, ID("other")) && occurs(base_model, valid_architectures(c))) {
        if (!occurs(base_model, name))
            log(c, ID("warning"),
                tarn::text({"Base model '", base_model, "' not found in model name '", model_name, "'"}));
        return py::reinterpret_borrow<py::object>(base_model);
    }

    // yolor and yolox are tested before yolo because both contain it. "yolox_tiny.pth" therefore
    // gives YOLOX, not YOLOX_TINY, since name detection never returns the YOLOX size variants.
    if (occurs(ID("yolor"), name)) return member(c, ID("YOLOR"));
    if (occurs(ID("yolox"), name)) return member(c, ID("YOLOX"));
    if (occurs(ID("yolo"), name)) {
        // tiny only matters for v3 and v4: "yolov5-tiny" gives YOLOv5. Versions are tried from v3
        // upward, so a name containing both "v8" and "v3" gives a v3 architecture.
        bool tiny = occurs(ID("tiny"), name);
        if (occurs(ID("v3"), name)) return member(c, tiny ? ID("YOLOv3_TINY") : ID("YOLOv3"));
        if (occurs(ID("v4"), name)) return member(c, tiny ? ID("YOLOv4_TINY") : ID("YOLOv4"));
        if (occurs(ID("v5"), name)) return member(c, ID("YOLOv5"));
        if (occurs(ID("v6"), name)) return member(c, ID("YOLOv6"));
        if (occurs(ID("v7"), name)) return member(c, ID("YOLOv7"));
        if (occurs(ID("v8"), name)) return member(c, ID("YOLOv8"));
        if (occurs(ID("v9"), name)) return member(c, ID("YOLOv9"));
        // A name that contains "yolo" but no known version ends here with OTHER, without the info
        // line logged at the end.
        return member(c, ID("OTHER"));
    }
    if (occurs(ID("ssd"), name)) return member(c, ID("SSD"));
    // These two match on the table's current values, read at call time, not on literals: the
    // values set in the module body make "rtdetr" and "rfdetr" the texts sought.
    if (occurs(member(c, ID("RT_DETR")), name)) return member(c, ID("RT_DETR"));
    if (occurs(member(c, ID("RF_DETR")), name)) return member(c, ID("RF_DETR"));
    // Both words must occur, anywhere and in any order: "faster-rcnn_r50" matches, while
    // "faster_r_cnn" does not.
    if (occurs(ID("faster"), name) && occurs(ID("rcnn"), name)) return member(c, ID("FasterRCNN"));

    py::object other = member(c, ID("OTHER"));
    log(c, ID("info"), tarn::text({ID("Could not detect architecture from model name '"), model_name,
                                   ID("', defaulting to '"), other, ID("'")}));
    return other;
}

py::object check_model_architecture(Ctx& c, py::handle config, py::handle model_name) {
    // A missing key gives "other", and a false value such as "" or None is also turned into
    // "other".
    py::object architecture = tarn::dict_get(config, ID("base_model"), ID("other"));
    if (!tarn::truth(architecture)) architecture = py::reinterpret_borrow<py::object>(ID("other"));

    // A non-text architecture makes this substring test raise TypeError before anything is logged.
    // "YOLOv5" against "yolov5s" warns, because the configured name is not lower-cased.
    if (!occurs(architecture, lowered(model_name)))
        log(c, ID("warning"),
            tarn::text({"Architecture '", architecture, "' not matched to model name '", model_name, "'"}));

    py::object valid = valid_architectures(c);
    bool other = tarn::eq(architecture, ID("other"));
    // A known architecture other than "other" is returned without consulting the model name, even
    // after the warning above.
    if (!other && occurs(architecture, valid)) return architecture;

    if (other)
        log(c, ID("info"), tarn::text({"Model architecture (", architecture,
                                       ") was not defined, will try to detect from model name (", model_name, ")"}));
    else
        log(c, ID("info"), tarn::text({"Undefined model architecture '", architecture,
                                       "', will try to detect from model name (", model_name, ")"}));
    // Goes through the module global, so a replaced detect_model_architecture is used. The hint
    // passed is "other" or a name not in the table, and both fail the hint test there, so the
    // model name decides.
    return tarn::call(c.g(ID("detect_model_architecture")), {model_name, architecture});
}

// A text-returning function whose result test lets None through.
template <auto F>
void def_text(tarn::Module& m, const char* name, std::vector<tarn::Param> params, const char* doc) {
    // The returns_none flag is set on the built spec before add_function registers it.
    tarn::FunctionSpec s = tarn::spec<F>(name, std::move(params), "str", doc);
    s.returns_none = true;
    m.add_function(s);
}

py::object str_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) tarn::append(out, py::str(s));
    return std::move(out);
}

}  // namespace

TARN_MODULE(arch_sniff, "Model architecture names, and their detection from model names and configurations.") {
    m.import_from("typing", {"Optional"});
    m.import_from("tarn_sdk.logging", {"get_logger"});
    // The module global logger is set up before any function here can run.
    m.set("logger", tarn::call(m.get("get_logger"), {ID("ARCH_SNIFF")}));

    tarn::Class arch(m, "ModelArchitecture",
                     "The model architectures: each attribute holds one architecture's name; \"other\" means none is known.");
    // Name detection can return only some of these values. YOLOX_NANO through YOLOX_X,
    // TARN_PERSON_DETECTION and YOLOX_MIX come back only as a base_model hint. YOLOv9's value is
    // "yolo_v9", not "yolov9".
    const std::pair<const char*, const char*> architectures[] = {
        {"YOLOv3", "yolov3"},
        {"YOLOv3_TINY", "yolov3_tiny"},
        {"YOLOv4", "yolov4"},
        {"YOLOv4_TINY", "yolov4_tiny"},
        {"YOLOv5", "yolov5"},
        {"YOLOv6", "yolov6"},
        {"YOLOv7", "yolov7"},
        {"YOLOv8", "yolov8"},
        {"YOLOv9", "yolo_v9"},
        {"YOLOR", "yolor"},
        {"YOLOX", "yolox"},
        {"YOLOX_NANO", "yolox_nano"},
        {"YOLOX_TINY", "yolox_tiny"},
        {"YOLOX_S", "yolox_s"},
        {"YOLOX_M", "yolox_m"},
        {"YOLOX_L", "yolox_l"},
        {"YOLOX_X", "yolox_x"},
        {"TARN_PERSON_DETECTION", "tarn_person_detection"},
        {"YOLOX_MIX", "person_detection"},
        {"FasterRCNN", "faster_rcnn"},
        {"RT_DETR", "rtdetr"},
        {"RF_DETR", "rfdetr"},
        {"SSD", "ssd"},
        {"OTHER", "other"},
    };
    // Each pair becomes a class attribute holding its text value; valid_architectures later reads
    // them back in dir's order, not this one.
    for (const auto& [name, value] : architectures) arch.attr(name, py::str(value));
    arch.finish();

    m.set("AVAILABLE_YOLOX_ARCHITECTURES",
          str_list({"yolox_nano", "yolox_tiny", "yolox_l", "yolox_m", "yolox_x", "yolox_s"}));

    tarn::Class(m, "YoloModelFilesInfo", "File-name extensions of a YOLO model package: model, label and extra files.")
        .attr("MODEL_FILE_EXTS", str_list({".pth", ".pt", ".weights", ".tar", ".onnx"}))
        .attr("LABEL_FILE_EXTS", str_list({".txt", ".names"}))
        .attr("EXTRA_INFO_FILE_EXTS", str_list({".json"}))
        .finish();

    tarn::Class(m, "FasterRcnnBackbone", "Names of the Faster R-CNN backbones.")
        .attr("RESNET50_FPN", py::str("faster_rcnn_resnet50"))
        .attr("RESNET101_FPN", py::str("faster_rcnn_resnet101"))
        .finish();

    def_text<detect_model_architecture>(
        m, "detect_model_architecture", {arg("model_name", "str"), arg("base_model", "Optional[str]") = py::none()},
        "The architecture of a model from its file or directory name, in any letter case.\n\n"
        "A hint base_model that is a known architecture other than \"other\" is returned as it is (with a\n"
        "warning when the name does not contain it); otherwise the name decides, and a name that points to\n"
        "no architecture gives ModelArchitecture.OTHER.  Arguments of the wrong type raise TypeError.");
    def_text<check_model_architecture>(
        m, "check_model_architecture", {arg("config", "dict"), arg("model_name", "str")},
        "The architecture that config[\"base_model\"] names when it is a known one other than \"other\";\n"
        "otherwise what detect_model_architecture finds in model_name.\n\n"
        "Logs a warning when the configured name does not occur in model_name.  A base_model that is\n"
        "neither false nor text, or arguments of the wrong type, raise TypeError.");
}
