// SPDX-License-Identifier: MIT
#include "psd/psdeffectblocks.h"

#include "frame/bytereader.h"

#include <QDebug>

#include <cmath>
#include <cstring>

namespace PSD {
// ---- Action descriptors -----------------------------------------------------------------------
// "lfx2" holds an action descriptor: a class and a list of keyed items, whose values may be
// descriptors and lists in turn. The tree is kept only for the types an effect reads; the other
// types are passed over by their layout, and a type without a known layout ends the parse.

namespace {

// Turns the raw bytes of a layer's effects block into a list of LayerEffect values, by one of two
// paths chosen by the block's key. An "lfx2" block is first parsed into a tree of Value nodes by
// DescriptorParser, and the shadow, glow, overlay and stroke are then looked up in that tree by
// key. A block with another key is read as a run of fixed records, straight from its bytes. Both
// paths fill a fresh LayerEffects, which readEffectsBlock stores only when the read succeeded, so
// the effects a caller already had survive a damaged block.
constexpr int MaxDescriptorDepth = 32;
// A value takes a hundred bytes or more in the tree, a few bytes in the file: the effects of a
// layer take a few hundred, and a block of more is refused rather than held.
constexpr int MaxDescriptorValues = 20000;

// A node of the parsed tree: type says which of the other fields mean anything, and the rest keep
// their defaults. A value whose type is passed over still gets a node, so item() can tell that its
// key was present.
struct Value
{
    quint32 type = 0;
    double number = 0; // doub, UntF, long, bool
    quint32 unit = 0; // UntF
    QByteArray enumValue; // enum
    QByteArray classId; // Objc, GlbO
    std::vector<std::pair<QByteArray, Value>> items; // Objc, GlbO
    std::vector<Value> list; // VlLs

    // A linear scan, so of duplicate keys the earliest in the file wins. The pointer aims into
    // this node's items and lasts only while they stay unchanged.
    const Value *item(const char *key) const
    {
        for (const auto &entry : items)
            if (entry.first == key)
                return &entry.second;
        return nullptr;
    }
    // The unit is not looked at: 50 comes back as 50 whether it was a UntF or a doub, and the
    // caller does the scaling, such as the division by 100 for an opacity.
    double numberOf(const char *key, double fallback) const
    {
        const Value *v = item(key);
        return v && v->type != fourCC("Objc") ? v->number : fallback;
    }
    // The fallback covers a missing key and a value of another type alike, so the caller decides
    // what an absent flag means: "enab" counts as on, "uglg" as off.
    bool flag(const char *key, bool fallback) const
    {
        const Value *v = item(key);
        return v && v->type == fourCC("bool") ? v->number != 0 : fallback;
    }
    // An empty result stands for a missing key or a value that is no enumeration;
    // modeFromDescriptor then matches nothing and the caller's default applies.
    QByteArray enumOf(const char *key) const
    {
        const Value *v = item(key);
        return v && v->type == fourCC("enum") ? v->enumValue : QByteArray();
    }
};

// Walks the bytes once by recursion: descriptor() and list() read the type of each child and hand
// it to value(), which goes back into them for nested ones. After a false return the position in
// the input means nothing, so the callers give up at once and the tree built so far is not used.
// One parser serves one block, since the count of values runs on across all nesting levels.
class DescriptorParser
{
public:
    DescriptorParser(const uchar *data, qsizetype length)
        : m_in(data, length)
    { }

    // Hands out the parser's own reader, not a copy, so that reading the version words through it
    // leaves the parser standing at the start of the descriptor.
    Frame::ByteReader &input() { return m_in; }

    // A key or class id: a length, or 0 and four characters.
    QByteArray key()
    {
        quint32 n = m_in.be<quint32>();
        if (n == 0)
            n = 4;
        const uchar *bytes = n <= quint32(m_in.remaining()) ? m_in.take(qsizetype(n)) : nullptr;
        if (!bytes) {
            // Callers do not test the returned key, so an empty array alone would go unnoticed;
            // the failed reader is what makes their next ok() check end the parse.
            m_in.fail();
            return QByteArray();
        }
        return QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(n));
    }

    bool skipUnicode()
    {
        const quint32 n = m_in.be<quint32>();
        // Each character takes two bytes. Halving what is left, rather than doubling n, keeps the
        // comparison clear of 32-bit overflow: with 10 bytes left, n may be 5 at most.
        return m_in.ok() && n <= quint32(m_in.remaining() / 2) && m_in.skip(qsizetype(n) * 2);
    }

    bool skipBlob()
    {
        const quint32 n = m_in.be<quint32>();
        return m_in.ok() && n <= quint32(m_in.remaining()) && m_in.skip(qsizetype(n));
    }

    bool descriptor(Value *out, int depth)
    {
        if (depth > MaxDescriptorDepth || !skipUnicode())
            return false;
        out->classId = key();
        const quint32 count = m_in.be<quint32>();
        // Each item takes at least nine bytes: a count beyond the rest is damage.
        if (!m_in.ok() || count > quint32(m_in.remaining() / 9))
            return false;
        // The check above bounds the reservation: with 90 bytes left at most 10 items are
        // reserved, whatever count the file gives.
        out->items.reserve(count);
        for (quint32 i = 0; i < count; ++i) {
            QByteArray k = key();
            Value v;
            v.type = m_in.be<quint32>();
            if (!m_in.ok() || !value(&v, depth + 1))
                return false;
            out->items.emplace_back(std::move(k), std::move(v));
        }
        return m_in.ok();
    }

    // Expects v->type to be set and the input to stand just after that type. Each call counts
    // against one limit for the whole block, which stops a wide flat tree; the depth limit bounds
    // the recursion, and with it the use of the stack.
    bool value(Value *v, int depth)
    {
        if (depth > MaxDescriptorDepth || ++m_values > MaxDescriptorValues)
            return false;
        switch (v->type) {
        case fourCC("Objc"):
        case fourCC("GlbO"):
            return descriptor(v, depth);
        case fourCC("VlLs"):
            return list(v, depth);
        case fourCC("obj "):
            return reference();
        default:
            return plainValue(v);
        }
    }

private:
    // List elements have no keys, only a type and a value, so four bytes is the least one can take
    // and the count is held against that.
    bool list(Value *v, int depth)
    {
        const quint32 count = m_in.be<quint32>();
        if (!m_in.ok() || count > quint32(m_in.remaining() / 4))
            return false;
        for (quint32 i = 0; i < count; ++i) {
            Value item;
            item.type = m_in.be<quint32>();
            if (!m_in.ok() || !value(&item, depth + 1))
                return false;
            v->list.push_back(std::move(item));
        }
        return true;
    }

    // The values that hold no other values: numbers, flags and enumerations are kept, the
    // rest passed over by their layout.
    bool plainValue(Value *v)
    {
        switch (v->type) {
        case fourCC("doub"):
            v->number = real();
            // An infinity or NaN ends the parse here, so that the later arithmetic on sizes,
            // angles and colours starts from finite numbers.
            return m_in.ok() && std::isfinite(v->number);
        case fourCC("UntF"):
            v->unit = m_in.be<quint32>();
            v->number = real();
            return m_in.ok() && std::isfinite(v->number);
        case fourCC("UnFl"): {
            m_in.skip(4);
            const quint32 count = m_in.be<quint32>();
            return m_in.ok() && count <= quint32(m_in.remaining() / 8) && m_in.skip(qsizetype(count) * 8);
        }
        case fourCC("long"):
            v->number = m_in.be<qint32>();
            return m_in.ok();
        case fourCC("comp"):
            v->number = double(m_in.be<qint64>());
            return m_in.ok();
        case fourCC("bool"):
            v->number = m_in.u8();
            return m_in.ok();
        case fourCC("enum"):
            // The first key names the type of the enumeration and is dropped; the chosen value
            // after it is what enumOf() returns.
            key();
            v->enumValue = key();
            return m_in.ok();
        case fourCC("TEXT"):
            return skipUnicode();
        case fourCC("type"):
        case fourCC("GlbC"):
            skipUnicode();
            key();
            return m_in.ok();
        case fourCC("alis"):
        case fourCC("tdta"):
        case fourCC("Pth "):
            return skipBlob();
        default:
            return false;
        }
    }

    double real()
    {
        // The bits are read as a big-endian integer and copied into the double unchanged; a cast
        // would convert the integer's value instead.
        const quint64 bits = m_in.be<quint64>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    // Passes over a reference form by form and keeps nothing of it. Each form has its own layout,
    // and one wrong step would misplace all that follows. The single skips are not checked; the
    // ok() tests of the loop and the return catch a failure in them.
    bool reference()
    {
        const quint32 count = m_in.be<quint32>();
        if (!m_in.ok() || count > quint32(m_in.remaining() / 4))
            return false;
        for (quint32 i = 0; i < count && m_in.ok(); ++i) {
            switch (m_in.be<quint32>()) {
            case fourCC("prop"):
                skipUnicode();
                key();
                key();
                break;
            case fourCC("Clss"):
                skipUnicode();
                key();
                break;
            case fourCC("Enmr"):
                skipUnicode();
                key();
                key();
                key();
                break;
            case fourCC("rele"):
                skipUnicode();
                key();
                m_in.skip(4);
                break;
            case fourCC("Idnt"):
            case fourCC("indx"):
                m_in.skip(4);
                break;
            case fourCC("name"):
                skipUnicode();
                key();
                skipUnicode();
                break;
            default:
                return false;
            }
        }
        return m_in.ok();
    }

    Frame::ByteReader m_in;
    int m_values = 0;
};

// ---- Effect parameters ------------------------------------------------------------------------

int clampedInt(double v, int high)
{
    // The negated test sends NaN to 0 together with negative values. The upper bound is tested
    // before rounding, so lround never sees a value too large for its result. With high at 100,
    // 12.5 gives 13 and 900 gives 100.
    if (!(v > 0))
        return 0;
    return v >= high ? high : int(std::lround(v));
}

double clamped01(double v)
{
    // NaN fails the first comparison and so gives 0, as a negative value does.
    return v > 0 ? (v < 1 ? v : 1) : 0;
}

// The descriptor's blend mode keys, by the mode of the layer record that has the same formula.
bool modeFromDescriptor(const QByteArray &key, BlendMode *mode)
{
    // Keys are compared in full, with the padding spaces of "H   " and "Clr " included. An unknown
    // key leaves *mode untouched, so a caller must not read it after a false return.
    static const struct
    {
        const char *key;
        BlendMode mode;
    } keys[] = {
        { "Nrml", BlendMode::Normal },
        { "Dslv", BlendMode::Dissolve },
        { "Drkn", BlendMode::Darken },
        { "Mltp", BlendMode::Multiply },
        { "CBrn", BlendMode::ColorBurn },
        { "linearBurn", BlendMode::LinearBurn },
        { "darkerColor", BlendMode::DarkerColor },
        { "Lghn", BlendMode::Lighten },
        { "Scrn", BlendMode::Screen },
        { "CDdg", BlendMode::ColorDodge },
        { "linearDodge", BlendMode::LinearDodge },
        { "lighterColor", BlendMode::LighterColor },
        { "Ovrl", BlendMode::Overlay },
        { "SftL", BlendMode::SoftLight },
        { "HrdL", BlendMode::HardLight },
        { "vividLight", BlendMode::VividLight },
        { "linearLight", BlendMode::LinearLight },
        { "pinLight", BlendMode::PinLight },
        { "hardMix", BlendMode::HardMix },
        { "Dfrn", BlendMode::Difference },
        { "Xclu", BlendMode::Exclusion },
        { "blendSubtraction", BlendMode::Subtract },
        { "blendDivide", BlendMode::Divide },
        { "H   ", BlendMode::Hue },
        { "Strt", BlendMode::Saturation },
        { "Clr ", BlendMode::Color },
        { "Lmns", BlendMode::Luminosity },
    };
    for (const auto &entry : keys) {
        if (key == entry.key) {
            *mode = entry.mode;
            return true;
        }
    }
    return false;
}

// Takes h in degrees of either sign, and s and v from 0 to 1. Here m is the smallest component, c
// the distance from it to the largest, and x the distance to the middle one. For h 210, s 1 and v
// 1, hp is 3.5, x is 0.5 and m is 0, which gives 0, 0.5, 1.
void hsbToRgb(double h, double s, double v, double rgb[3])
{
    h = std::fmod(h, 360.0);
    if (h < 0)
        h += 360.0;
    const double c = v * s;
    const double hp = h / 60.0;
    const double x = c * (1 - std::abs(std::fmod(hp, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (hp < 1)
        r = c, g = x;
    else if (hp < 2)
        r = x, g = c;
    else if (hp < 3)
        g = c, b = x;
    else if (hp < 4)
        g = x, b = c;
    else if (hp < 5)
        r = x, b = c;
    else
        r = c, b = x;
    const double m = v - c;
    rgb[0] = r + m;
    rgb[1] = g + m;
    rgb[2] = b + m;
}

// A colour descriptor of the classes the colour picker writes, Lab aside.
bool colorFromDescriptor(const Value &v, EffectColor *color)
{
    if (v.type != fourCC("Objc"))
        return false;
    if (v.classId == "RGBC") {
        // Two forms of RGB share this class: the Float keys hold 0 to 1, the short ones 0 to 255.
        // The presence of redFloat alone decides which set is read, and a component missing from
        // that set counts as 0.
        if (v.item("redFloat")) {
            color->rgb[0] = clamped01(v.numberOf("redFloat", 0));
            color->rgb[1] = clamped01(v.numberOf("greenFloat", 0));
            color->rgb[2] = clamped01(v.numberOf("blueFloat", 0));
        } else {
            color->rgb[0] = clamped01(v.numberOf("Rd  ", 0) / 255.0);
            color->rgb[1] = clamped01(v.numberOf("Grn ", 0) / 255.0);
            color->rgb[2] = clamped01(v.numberOf("Bl  ", 0) / 255.0);
        }
        return true;
    }
    if (v.classId == "Grsc") { // percent of black ink
        // Ink runs against light, so a value of 25 gives 0.75 for all three components.
        const double g = 1 - clamped01(v.numberOf("Gry ", 0) / 100.0);
        color->rgb[0] = color->rgb[1] = color->rgb[2] = g;
        return true;
    }
    if (v.classId == "HSBC") {
        hsbToRgb(v.numberOf("H   ", 0), clamped01(v.numberOf("Strt", 0) / 100.0),
            clamped01(v.numberOf("Brgh", 0) / 100.0), color->rgb);
        return true;
    }
    if (v.classId == "CMYC") {
        // The ink fractions are kept for CMYK documents, and rgb gets a plain conversion for the
        // other modes: 100 percent cyan with 20 percent black gives 0, 0.8, 0.8.
        const char *keys[] = { "Cyn ", "Mgnt", "Ylw ", "Blck" };
        for (int i = 0; i < 4; ++i)
            color->ink[i] = clamped01(v.numberOf(keys[i], 0) / 100.0);
        color->hasInk = true;
        for (int i = 0; i < 3; ++i)
            color->rgb[i] = (1 - color->ink[i]) * (1 - color->ink[3]);
        return true;
    }
    return false;
}

// One effect descriptor; false when it is not drawn (switched off, or of a form not drawn here,
// which *skipped names).
bool effectFromDescriptor(EffectKind kind, const Value &v, double scale, LayerEffect *effect, bool *skipped)
{
    *skipped = false;
    // A switched-off effect returns with *skipped still false, so the caller leaves it out without
    // a message.
    if (v.type != fourCC("Objc") || !v.flag("enab", true))
        return false;
    effect->kind = kind;
    BlendMode mode;
    if (modeFromDescriptor(v.enumOf("Md  "), &mode))
        effect->mode = mode;
    else
        effect->mode = kind == EffectKind::DropShadow ? BlendMode::Multiply
            : kind == EffectKind::OuterGlow           ? BlendMode::Screen
                                                      : BlendMode::Normal;
    effect->opacity = clamped01(v.numberOf("Opct", 100) / 100.0);
    const Value *color = v.item("Clr ");
    if (kind == EffectKind::Stroke) {
        const QByteArray paint = v.enumOf("PntT");
        // A missing paint type is taken as a solid colour, and the colour check at the end still
        // has to pass.
        if (!paint.isEmpty() && paint != "SClr") {
            *skipped = true; // a gradient or pattern stroke
            return false;
        }
        const QByteArray style = v.enumOf("Styl");
        effect->position = style == "InsF" ? StrokePosition::Inside
            : style == "CtrF"              ? StrokePosition::Center
                                           : StrokePosition::Outside;
        effect->size = clampedInt(v.numberOf("Sz  ", 3) * scale, MaxEffectSize);
    } else if (kind != EffectKind::ColorOverlay) {
        // Lengths are multiplied by the scale before they are rounded: 5 at 250 percent is 12.5
        // and becomes 13, if the cap allows. The spread on the next line is a percentage of the
        // size and must stay unscaled, or the scale would count twice.
        effect->size = clampedInt(v.numberOf("blur", 5) * scale, MaxEffectSize);
        effect->spread = clampedInt(v.numberOf("Ckmt", 0), MaxEffectSpread);
        if (kind == EffectKind::DropShadow) {
            effect->distance = clampedInt(v.numberOf("Dstn", 5) * scale, MaxEffectDistance);
            effect->angle = v.numberOf("lagl", 120);
            effect->globalAngle = v.flag("uglg", false);
            effect->knockOut = v.flag("layerConceals", true);
        }
        if (kind == EffectKind::OuterGlow && v.item("Grad") && !color) {
            *skipped = true; // a gradient glow
            return false;
        }
    }
    // The last hurdle for each kind: with the colour missing, or of a class that
    // colorFromDescriptor refuses, the effect is reported as skipped rather than drawn in a
    // default colour.
    if (!color || !colorFromDescriptor(*color, &effect->color)) {
        *skipped = true;
        return false;
    }
    return true;
}

const char *const SkippedEffectKeys[] = { "IrSh", "IrGl", "ebbl", "ChFX", "GrFl", "patternFill", "dropShadowMulti",
    "innerShadowMulti", "solidFillMulti", "gradientFillMulti", "frameFXMulti" };

// The whole descriptor is parsed before any effect is looked at, so one unreadable value anywhere
// in it costs the layer the whole block. True with an empty list is a valid result and still
// replaces what the layer had.
bool readObjectEffects(const uchar *data, qsizetype length, LayerEffects *out)
{
    DescriptorParser parser(data, length);
    Frame::ByteReader &in = parser.input();
    const quint32 version = in.be<quint32>();
    const quint32 descriptorVersion = in.be<quint32>();
    Value root;
    if (!in.ok() || version != 0 || descriptorVersion != 16 || !parser.descriptor(&root, 0)) {
        qDebug() << "Skipped a damaged or unknown layer effects block";
        return false;
    }
    // Set before the master switch is tested: a layer whose effects are switched off must still
    // keep a later "lrFX" block from bringing them back.
    out->fromObjects = true;
    if (!root.flag("masterFXSwitch", true))
        return true;
    // The percentage is held between 0 and 1000, so the factor lies between 0 and 10; 250 gives
    // 2.5.
    const double scale = std::min(std::max(root.numberOf("Scl ", 100), 0.0), 1000.0) / 100.0;
    static const struct
    {
        const char *key;
        EffectKind kind;
    } drawn[] = {
        { "DrSh", EffectKind::DropShadow },
        { "OrGl", EffectKind::OuterGlow },
        { "SoFi", EffectKind::ColorOverlay },
        { "FrFX", EffectKind::Stroke },
    };
    QByteArrayList skipped;
    // The loop follows the table, so effects land in out in this order, whatever their order in
    // the file.
    for (const auto &entry : drawn) {
        const Value *v = entry.key ? root.item(entry.key) : nullptr;
        if (!v)
            continue;
        LayerEffect effect;
        bool notDrawn = false;
        if (effectFromDescriptor(entry.kind, *v, scale, &effect, &notDrawn))
            out->effects.push_back(effect);
        else if (notDrawn)
            skipped << entry.key;
    }
    for (const char *key : SkippedEffectKeys) {
        const Value *v = root.item(key);
        // The flag is looked up on a descriptor, which a list is not, so a list is named whenever
        // it is present; a single effect is named unless it is switched off.
        if (v && (v->type == fourCC("VlLs") || v->flag("enab", true)))
            skipped << key;
    }
    if (!skipped.isEmpty())
        qDebug() << "Skipped layer effects that are not drawn:" << skipped.join(' ').constData();
    return true;
}

// ---- The older effects block ------------------------------------------------------------------

// A colour record: a colour space and four 16-bit components.
EffectColor colorRecord(Frame::ByteReader &in)
{
    EffectColor color;
    const quint16 space = in.be<quint16>();
    quint16 c[4];
    // All four components are read whatever the space uses, because the record has a fixed ten
    // bytes and the next field follows directly.
    for (quint16 &v : c)
        v = in.be<quint16>();
    if (space == 0) { // RGB
        for (int i = 0; i < 3; ++i)
            color.rgb[i] = c[i] / 65535.0;
    } else if (space == 8) { // greyscale, 0 to 10000 black
        color.rgb[0] = color.rgb[1] = color.rgb[2] = 1 - std::min(c[0], quint16(10000)) / 10000.0;
    } else if (space == 2) { // CMYK, 65535 no ink
        // The stored value runs against the ink: 13107 is a fifth of 65535 and gives 0.8 of ink.
        for (int i = 0; i < 4; ++i)
            color.ink[i] = 1 - c[i] / 65535.0;
        color.hasInk = true;
        for (int i = 0; i < 3; ++i)
            color.rgb[i] = (1 - color.ink[i]) * (1 - color.ink[3]);
    } else {
        // The failed reader turns the record into Damaged in readEffectRecord, and that drops the
        // whole block.
        in.fail();
    }
    return color;
}

// Two kinds of surprise are kept apart: a wrong signature means the fields are not where they
// should be and fails the reader, while an unknown mode key gives the fallback and reading goes
// on.
BlendMode modeRecord(Frame::ByteReader &in, BlendMode fallback)
{
    if (in.be<quint32>() != fourCC("8BIM"))
        in.fail();
    BlendMode mode;
    return blendModeFromKey(in.be<quint32>(), &mode) ? mode : fallback;
}

// What one record of the older block gives.
enum class RecordResult { Effect, Disabled, Other, Damaged };

// One effect record (its body, after the signature, key and size); the common-state record
// "cmnS" sets *visible. Effects that are not drawn are named in skipped when enabled.
RecordResult readEffectRecord(
    quint32 key, const uchar *body, quint32 size, LayerEffect *effect, bool *visible, QByteArrayList &skipped)
{
    // This reader covers the body alone, so a short record fails here instead of running into the
    // next one. Bytes after the last field read are ignored.
    Frame::ByteReader e(body, qsizetype(size));
    bool enabled = false;
    e.skip(4); // version
    if (key == fourCC("cmnS")) {
        *visible = e.u8() != 0;
        return RecordResult::Other;
    }
    if (key == fourCC("dsdw") || key == fourCC("oglw")) {
        const bool shadow = key == fourCC("dsdw");
        effect->kind = shadow ? EffectKind::DropShadow : EffectKind::OuterGlow;
        effect->size = clampedInt(e.be<quint32>(), MaxEffectSize);
        e.skip(4); // intensity
        if (shadow) {
            effect->angle = e.be<qint32>();
            effect->distance = clampedInt(e.be<quint32>(), MaxEffectDistance);
        }
        effect->color = colorRecord(e);
        effect->mode = modeRecord(e, shadow ? BlendMode::Multiply : BlendMode::Screen);
        enabled = e.u8() != 0;
        // A shadow has this extra byte between its enabled flag and its opacity; reading it for a
        // glow would take the opacity's byte.
        if (shadow)
            effect->globalAngle = e.u8() != 0;
        effect->opacity = clamped01(e.u8() / 100.0);
    } else if (key == fourCC("sofi")) {
        effect->kind = EffectKind::ColorOverlay;
        effect->mode = modeRecord(e, BlendMode::Normal);
        effect->color = colorRecord(e);
        effect->opacity = clamped01(e.u8() / 100.0);
        enabled = e.u8() != 0;
    } else {
        // Inner shadow and glow, bevel: named when their enabled flag is set. It follows the
        // same fields as in a drop shadow and an outer glow; a bevel's comes after its angle,
        // strength, blur, two modes, two colours, style and two opacities.
        const qsizetype flag = key == fourCC("isdw") ? 38
            : key == fourCC("iglw")                  ? 30
            : key == fourCC("bevl")                  ? 55
                                                     : -1;
        // A key not listed above has flag -1 and is named without a test, and a body too short to
        // hold its flag is not read beyond its end. The key's characters stand eight bytes before
        // the body, ahead of the four of the size, so body must point into the block itself and
        // not at a copy.
        if (flag < 0 || (flag < qsizetype(size) && body[flag] != 0))
            skipped << QByteArray(reinterpret_cast<const char *>(body) - 8, 4);
        return RecordResult::Other;
    }
    if (!e.ok())
        return RecordResult::Damaged;
    return enabled ? RecordResult::Effect : RecordResult::Disabled;
}

bool readRecordEffects(const uchar *data, qsizetype length, LayerEffects *out)
{
    Frame::ByteReader in(data, length);
    const quint16 version = in.be<quint16>();
    const quint16 count = in.be<quint16>();
    if (!in.ok() || version != 0) {
        qDebug() << "Skipped a damaged or unknown layer effects block";
        return false;
    }
    // Gathered apart from *out, so that damage in the third record does not leave the effects of
    // the first two behind.
    LayerEffects effects;
    bool visible = true;
    QByteArrayList skipped;
    for (quint16 i = 0; i < count && in.ok(); ++i) {
        if (in.be<quint32>() != fourCC("8BIM"))
            in.fail();
        const quint32 key = in.be<quint32>();
        const quint32 size = in.be<quint32>();
        // The size comes from the file and is compared with what is left before the body is taken.
        const uchar *body = size <= quint32(in.remaining()) ? in.take(qsizetype(size)) : nullptr;
        if (!body) {
            in.fail();
            break;
        }
        LayerEffect effect;
        const RecordResult result = readEffectRecord(key, body, size, &effect, &visible, skipped);
        if (result == RecordResult::Damaged) {
            in.fail();
            break;
        }
        if (result == RecordResult::Effect)
            effects.effects.push_back(effect);
    }
    if (!in.ok()) {
        qDebug() << "Skipped a damaged or unknown layer effects block";
        return false;
    }
    // Tested after the loop, so it does not matter where the common-state record stands. When it
    // says not visible, *out stays empty and the read still succeeds, which leaves the layer
    // without effects.
    if (visible)
        *out = std::move(effects);
    if (!skipped.isEmpty())
        qDebug() << "Skipped layer effects that are not drawn:" << skipped.join(' ').constData();
    return true;
}

} // namespace

// The order of the two blocks in the file does not matter: "lfx2" replaces whatever is there, and
// an older block gives way once fromObjects is set. A damaged "lfx2" block stores nothing, so the
// older one can still count.
void readEffectsBlock(quint32 key, const uchar *data, qsizetype length, std::shared_ptr<const LayerEffects> *effects)
{
    const bool objects = key == fourCC("lfx2");
    if (!objects && *effects && (*effects)->fromObjects)
        return;
    // A new object is filled and then put in place of the old one, which is const and may have
    // other holders.
    auto read = std::make_shared<LayerEffects>();
    if (objects ? readObjectEffects(data, length, read.get()) : readRecordEffects(data, length, read.get()))
        *effects = std::move(read);
}

} // namespace PSD
