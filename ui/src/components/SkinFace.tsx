// The skin's face in the empty-stage box: what the stage shows when it cannot draw in 3D.
export function SkinFace({ base64 }: { base64: string }) {
  return (
    <div className="skin-empty skin-face-box">
      <div className="skin-face" style={{ backgroundImage: `url("data:image/png;base64,${base64}")` }} />
    </div>
  );
}
